/*
 * Filters a listing down to one shard by hashing each entry's base name.
 */
#include "rescale/run/shard.h"

#include <string>

#include "rescale/store/layout.h"
#include "rescale/system.h"

namespace morvane {

namespace fs = std::filesystem;

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    // Unsigned first: a negative char would sign-extend and flip the hash's upper bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

unsigned shard_of(const std::filesystem::path& base, unsigned count) {
  // The modulo is taken on the full 64 bits, before narrowing; count 0 would divide by zero.
  return static_cast<unsigned>(fnv1a_64(sys::path_bytes(base)) % count);
}

void keep_shard(name_list& names, const shard_spec& shard) {
  names.keep_if([&](const fs::path& name) {
    return shard_of(base_name(name), shard.count) == shard.index;
  });
}

}  // namespace morvane
