#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "rescale/run_options.h"
#include "rescale/store/name_list.h"

namespace morvane {

// 64-bit FNV-1a of `bytes`: offset basis 0xcbf29ce484222325, prime
// 0x100000001b3, one xor then one multiply per byte.
std::uint64_t fnv1a_64(std::string_view bytes);

// The shard, of `count` (at least 1), that a sample of base name `base`
// belongs to: fnv1a_64 of the name's bytes (as the file system gives them;
// UTF-8 on Windows) modulo `count`. Part of the interface: a sample never
// moves to another shard from one machine, listing order or version to the
// next, and samples sharing a base name share a shard.
unsigned shard_of(const std::filesystem::path& base, unsigned count);

// Keeps of `names` the entries of `shard` (by shard_of their base names),
// in their order.
void keep_shard(name_list& names, const shard_spec& shard);

}  // namespace morvane
