#pragma once

// Whether image content holds the data its header declares, for the
// formats whose decoders fill what is missing with zeros (or take far
// more memory than the file's size suggests) rather than fail.

#include <cstddef>
#include <optional>
#include <string>

namespace morvane {

// Why the data of image content end before its image does, told from its
// header and, for run-length BMPs, from the codes, before anything of the
// image's size is decoded; nothing where the data are all there, or for
// formats whose decoders fail on data cut short themselves. A TIFF's
// strips or tiles (its first image's) must each hold data, inside the
// file, and uncompressed strips all their rows' bytes; an uncompressed BMP
// must hold all its rows; a run-length BMP's codes must reach its last
// row before they end.
std::optional<std::string> data_cut_short(const unsigned char* data, std::size_t size);

}  // namespace morvane
