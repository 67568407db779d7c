#include <string>
#include <vector>

#include "driver/host_face.h"
#include "driver/host_options.h"
#include "driver/run_sequence.h"

int main(int argc, char** argv) {
    std::vector<std::string> parameters(argv + 1, argv + argc);
    // Called as sz, rz, sb, rb, sx or rx (a link of that name), or as "qmx sz ...": the
    // face of those commands; anything else is the DOS keyword face.
    qmx::FaceName face;
    if (argc >= 1 && qmx::FaceForName(argv[0], face)) return qmx::RunFace(face, parameters);
    if (qmx::FaceForQmxWords(parameters, face)) {
        parameters.erase(parameters.begin());
        return qmx::RunFace(face, parameters);
    }
    return qmx::RunProgram(parameters);
}
