// The run of the sz/rz face: the face's command line turned into the engine's settings, one
// transfer on the standard input and output (or the line QMX_COM1 names), the face's own
// hooks (host names, restricted names, the progress line, the outcome of each file) and an
// exit code as those commands give it: 0 when every file went through, 1 otherwise, 2 for a
// command line not taken.
#pragma once

#include <span>
#include <string>

#include "driver/host_options.h"

namespace qmx {

struct RunSettings;
class ProtocolObject;

// The whole run for the words after the program name.
int RunFace(FaceName face, std::span<const std::string> words);

// The engine's settings for a parsed face command line (the protocol, the direction, the
// timing); what the engine takes as object options is applied by ConfigureFaceProtocol.
void FaceToRunSettings(const FaceSettings& face, RunSettings& settings);

// The protocol object's side of the face's settings: host names, the ZMODEM file
// management, escaping, check and conversion, subpacket length, the existing-file rule.
void ConfigureFaceProtocol(const FaceSettings& face, ProtocolObject& protocol);

// Why a received name is refused: "" when it is taken. Without -U an absolute name or one
// with a ".." component is refused; with -R twice also a name with a directory or a
// component starting with ".".
std::string RestrictedNameRefusal(const FaceSettings& face, std::string_view offered);

// The first "NAME.N" (N from 0 to 999) that `taken` says is free, "" when none is.
std::string RenamedName(const std::string& name, bool (*taken)(const std::string&));

// The text of a received -a file: every CR dropped, and everything from the first ^Z.
std::string FromDosText(std::string_view text);
// The text of a sent -a file (XMODEM, YMODEM): every LF not after a CR becomes CR LF.
std::string ToDosText(std::string_view text);

}  // namespace qmx
