// The ZMODEM targets' seeds, made by make_seeds.
#pragma once

#include <filesystem>

// Writes the seeds of the ZMODEM fuzz targets; `dir` is a scratch directory for the files
// the sessions send.
void MakeZmodemSeeds(const std::filesystem::path& dir);
