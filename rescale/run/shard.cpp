/*
 * Picks a sample's shard by hashing its base name's bytes, independent of listing order.
 */
#include "rescale/run/shard.h"

#include <string>

namespace morvane {

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    // Without the cast, bytes above 0x7f would sign-extend where char is signed, changing the
    // hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

unsigned shard_of(const std::filesystem::path& base, unsigned count) {
#ifdef _WIN32
  const std::string bytes = base.u8string();
#else
  const std::string& bytes = base.native();
#endif
  // The remainder is below `count`, so narrowing loses nothing.
  return static_cast<unsigned>(fnv1a_64(bytes) % count);
}

}  // namespace morvane
