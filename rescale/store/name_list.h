#pragma once

// File names held compactly: a directory listing of a million entries in
// a few bytes more than its text, where a vector or set of paths takes a
// node, a string and a header for each.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// File names in the order they were added, their text in one pool (a
// name ending in ".xml" without it, since nearly all of a run's samples
// are). Each is given back as a path made afresh.
class name_list {
 public:
  using string_type = std::filesystem::path::string_type;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::filesystem::path;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::filesystem::path;

    iterator(const name_list* list, std::size_t at) : list_(list), at_(at) {}
    std::filesystem::path operator*() const { return (*list_)[at_]; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    const name_list* list_;
    std::size_t at_;
  };

  // Adds `name` (a file name, not a path of several parts) at the end.
  void push_back(const std::filesystem::path& name);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

  // Name `index` (below size()).
  std::filesystem::path operator[](std::size_t index) const;

  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

  // Keeps, in their order, the names for which `keep` is true; how many
  // were taken out.
  std::size_t keep_if(const std::function<bool(const std::filesystem::path&)>& keep);

  // Gives back the room that adding one name at a time left spare.
  void shrink_to_fit();

 private:
  static constexpr std::uint64_t dropped_xml = 1;

  string_type pool_;
  std::vector<std::uint64_t> ends_;  // where each name's text ends, << 1, | dropped_xml
};

// A set of file names, their text in one pool, sorted once built: for
// asking whether a listing held a name.
class name_set {
 public:
  name_set() = default;
  // The names of `names`.
  explicit name_set(const name_list& names);

  bool empty() const { return ends_.empty(); }

  // Whether `name` (a file name's native text) is one of the set's.
  bool contains(const name_list::string_type& name) const;

 private:
  using view = std::basic_string_view<std::filesystem::path::value_type>;
  view at(std::size_t index) const;

  name_list::string_type pool_;
  std::vector<std::uint64_t> ends_;  // where each name's text ends, the names in sorted order
};

}  // namespace morvane
