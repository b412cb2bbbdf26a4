// mask_resize IN_PNG IMAGE_W IMAGE_H OUT_W OUT_H OUT_PNG: the mask IN_PNG
// of an image of IMAGE_W x IMAGE_H, resized to OUT_W x OUT_H and written
// to OUT_PNG as the run's mask codec does it. A failure prints its message
// and exits 1.

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "rescale/error.h"
#include "rescale/codec/mask.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: mask_resize IN_PNG IMAGE_W IMAGE_H OUT_W OUT_H OUT_PNG\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  try {
    morvane::mask_image mask =
        morvane::decode_mask(bytes, {std::stoi(argv[2]), std::stoi(argv[3])}, argv[1]);
    morvane::mask_image resized =
        morvane::resize_mask(mask, {std::stoi(argv[4]), std::stoi(argv[5])}, argv[1]);
    std::vector<unsigned char> out = morvane::encode_mask(resized, argv[6]);
    std::ofstream(argv[6], std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  } catch (const morvane::error& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
