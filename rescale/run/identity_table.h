#pragma once

// Files known by device and inode, each tied to an entry of a run's
// listing, held in a few bytes each: a run of a million samples keeps
// every file it wrote.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace morvane {

// A map from a file's device and inode to the listing index of an entry
// (below 2^32 - 1, as list_names holds them) and a value of type `extra`
// (an empty type takes no room). Keys are grouped by device and the
// inode's upper 32 bits, a handful in any run, so that each slot holds
// only the lower 32 bits: 8 bytes a file beside `extra`, in open-addressed
// tables filled at most to three quarters.
template <typename extra>
class identity_table {
 public:
  struct found {
    std::size_t entry;
    extra value;
  };

  // Room for `count` files in the first group, made when it is.
  void reserve(std::size_t count) { reserved_ = count; }

  // Ties the file to `entry` and `value`, in place of what it was tied to.
  void put(std::uint64_t device, std::uint64_t inode, std::size_t entry, const extra& value) {
    group& in = group_of(device, inode >> 32);
    if ((in.used + 1) * 4 > in.slots.size() * 3) grow(in, in.slots.size() * 2);
    slot& at = find_slot(in.slots, static_cast<std::uint32_t>(inode));
    if (at.entry_plus_one == 0) ++in.used;
    at = slot{value, static_cast<std::uint32_t>(inode), static_cast<std::uint32_t>(entry + 1)};
  }

  // What the file is tied to, if anything.
  std::optional<found> find(std::uint64_t device, std::uint64_t inode) const {
    for (const group& in : groups_) {
      if (in.device != device || in.inode_high != inode >> 32) continue;
      const slot& at = find_slot(in.slots, static_cast<std::uint32_t>(inode));
      if (at.entry_plus_one == 0) return std::nullopt;
      return found{at.entry_plus_one - std::size_t{1}, static_cast<const extra&>(at)};
    }
    return std::nullopt;
  }

 private:
  // The value first, so that an empty one takes no room.
  struct slot : extra {
    slot() = default;
    slot(const extra& value, std::uint32_t low, std::uint32_t entry)
        : extra(value), inode_low(low), entry_plus_one(entry) {}
    std::uint32_t inode_low = 0;
    std::uint32_t entry_plus_one = 0;  // 0: the slot is free
  };
  struct group {
    std::uint64_t device;
    std::uint64_t inode_high;
    std::vector<slot> slots;
    std::size_t used = 0;
  };

  static std::size_t home_of(std::uint32_t inode_low, std::size_t size) {
    return static_cast<std::size_t>(((inode_low * 0x9e3779b97f4a7c15ull) >> 20) % size);
  }

  // The slot that holds `inode_low`, or the free one where it would go.
  template <typename slots_type>
  static auto& find_slot(slots_type& slots, std::uint32_t inode_low) {
    std::size_t at = home_of(inode_low, slots.size());
    while (slots[at].entry_plus_one != 0 && slots[at].inode_low != inode_low) {
      if (++at == slots.size()) at = 0;
    }
    return slots[at];
  }

  group& group_of(std::uint64_t device, std::uint64_t inode_high) {
    for (group& in : groups_) {
      if (in.device == device && in.inode_high == inode_high) return in;
    }
    std::size_t size = groups_.empty() ? reserved_ + reserved_ / 3 + 1 : 0;
    groups_.push_back(group{device, inode_high, {}, 0});
    grow(groups_.back(), size < 16 ? 16 : size);
    return groups_.back();
  }

  static void grow(group& in, std::size_t size) {
    std::vector<slot> old(size);
    old.swap(in.slots);
    for (const slot& moved : old) {
      if (moved.entry_plus_one != 0) find_slot(in.slots, moved.inode_low) = moved;
    }
  }

  std::vector<group> groups_;
  std::size_t reserved_ = 0;
};

}  // namespace morvane
