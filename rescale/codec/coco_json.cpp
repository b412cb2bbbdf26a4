/*
 * Turns the text of a COCO document into the byte offsets of its images, annotations and array
 * brackets, checking names, ids and links on the way. With one thread, a SAX handler reads the
 * whole text, and each annotation's image_id is then matched to an image. With more, a bracket
 * scan cuts both arrays into entries, threads read these in chunks, and the chunks are joined in
 * document order before ids are matched. The threaded path gives no reasons: on a refusal it
 * returns nothing, and the text is read again in order to produce the error.
 */
#include "rescale/codec/coco_json.h"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdint>
#include <unordered_map>

#include "rescale/codec/json_tokens.h"
#include "rescale/parallel.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view read_action = "parse annotations";
constexpr int largest_side = 65500;

// Why `name` cannot be a file_name, or empty.
std::string unsafe_file_name(std::string_view name) {
  if (name.empty()) return "an empty file_name";
  if (name[0] == '/' || name[0] == '\\' ||
      (name.size() >= 2 && name[1] == ':' &&
       ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))) {
    return "an absolute file_name";
  }
  // Splits the name at either slash and compares whole parts, so "a/../b" is refused and "a..b"
  // passes. A name ending in a slash leaves start equal to the size, where substr still gives an
  // empty part, and the next step ends the loop.
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t stop = name.find_first_of("/\\", start);
    if (stop == std::string_view::npos) stop = name.size();
    if (name.substr(start, stop - start) == "..") return "a file_name holding ..";
    start = stop + 1;
  }
  return "";
}

// A whole number from 1 to largest_side, or 0.
int side_of(double value) {
  // The range test is written negated so that a NaN, which fails both comparisons, also gives 0.
  // It comes before the cast, which therefore sees only values an int can hold: 640.0 gives 640,
  // 640.5 and 70000 give 0.
  if (!(value >= 1 && value <= largest_side) || value != std::floor(value)) return 0;
  return static_cast<int>(value);
}

// Reads the top level, images[] and annotations[] of a document: depth 1
// is the document's object, 2 the arrays, 3 their entries' members.
class read_handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, read_handler> {
 public:
  // Which top-level array the reader is inside. Under other, values are passed over: only their
  // nesting is followed.
  enum class section { other, images, annotations };

  read_handler(std::string_view text, const fs::path& json_file,
               const rapidjson::MemoryStream& stream, coco_document& document)
      : text_(text), json_file_(json_file), cursor_(text, 0, stream), document_(document) {}
  // A handler of entries of `entries` alone, each read through its own
  // stream from text[base].
  read_handler(std::string_view text, const fs::path& json_file,
               const rapidjson::MemoryStream& stream, std::size_t base, section entries,
               coco_document& document)
      : text_(text),
        json_file_(json_file),
        cursor_(text, base, stream),
        document_(document),
        depth_(2),
        section_(entries),
        saw_object_(true) {}

  // Null until fail() sets it. It points into failure_, so it may be used only while this handler
  // lives.
  const error* stopped = nullptr;
  // Where each annotation's image_id is: [begin, end), or begin == none.
  std::vector<std::pair<std::size_t, std::size_t>> image_ids;

  bool Null() { return scalar(); }
  bool Bool(bool) { return scalar(); }
  bool Int(int value) { return number(value); }
  bool Uint(unsigned value) { return number(value); }
  bool Int64(std::int64_t value) { return number(static_cast<double>(value)); }
  bool Uint64(std::uint64_t value) { return number(static_cast<double>(value)); }
  bool Double(double value) { return number(value); }
  // RapidJSON calls this only when told to hand numbers over as text. It would then take ids, but
  // no width or height, since no value is parsed.
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar(); }

  bool String(const char* chars, rapidjson::SizeType length, bool) {
    // Anything below an entry's own members, such as a polygon's numbers, is of no use here and
    // leaves before the cursor is asked for offsets.
    if (depth_ > 3) return true;
    std::size_t begin = cursor_.scalar_begin();
    std::size_t end = cursor_.scalar_end();
    if (!top_value(begin)) return false;
    if (depth_ == 3 && section_ != section::other) {
      if (section_ == section::images && key_ == "file_name") {
        // RapidJSON has already resolved the escapes in chars, and the length is passed because
        // the name may hold a zero byte. Ids, in contrast, are kept as raw text through take_id.
        image_.file_name.assign(chars, length);
        has_file_name_ = true;
        file_name_at_ = begin;
      }
      take_id(begin, end);
    }
    return true;
  }

  bool Key(const char* chars, rapidjson::SizeType length, bool) {
    if (depth_ > 3) return true;
    // Keys go through the cursor as well, though their offset is not used.
    cursor_.scalar_end();
    // Two keys are kept apart because the array's key must survive while the keys of its entries
    // come and go. Depth 2 keys belong to objects such as a top-level "info" and are dropped.
    if (depth_ == 1) top_key_.assign(chars, length);
    if (depth_ == 3) key_.assign(chars, length);
    return true;
  }

  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // After the parse: whether the document had its object and images.
  bool saw_object() const { return saw_object_; }
  // A closing bracket can't stand at offset 0, so 0 means that no images array was closed.
  bool saw_images() const { return document_.images_close != 0; }

 private:
  // Builds the error at offset `at` of the text and returns false, which makes RapidJSON stop;
  // callers pass that false straight on.
  bool fail(std::size_t at, const std::string& reason) {
    failure_.emplace(json_error(read_action, json_file_, text_, at, reason));
    stopped = &*failure_;
    return false;
  }

  // A value at the top: the document itself must be an object.
  bool top_value(std::size_t begin) {
    // Runs for scalars only; open() makes the same three refusals for arrays and objects. A scalar
    // under any other top-level key is fine.
    if (depth_ == 0) return fail(begin, "the document is not a JSON object");
    if (depth_ == 1 && (top_key_ == "images" || top_key_ == "annotations")) {
      return fail(begin, top_key_ + " is not an array");
    }
    if (depth_ == 2 && section_ != section::other) {
      return fail(begin, std::string("an entry of ") +
                             (section_ == section::images ? "images" : "annotations") +
                             " is not an object");
    }
    return true;
  }

  bool scalar() {
    if (depth_ > 3) return true;
    std::size_t begin = cursor_.scalar_begin();
    std::size_t end = cursor_.scalar_end();
    if (!top_value(begin)) return false;
    if (depth_ == 3 && section_ != section::other) take_id(begin, end);
    return true;
  }

  bool number(double value) {
    if (depth_ > 3) return true;
    std::size_t begin = cursor_.scalar_begin();
    std::size_t end = cursor_.scalar_end();
    if (!top_value(begin)) return false;
    if (depth_ == 3 && section_ == section::images) {
      // A later width replaces an earlier one, and a number out of range sets 0, which end_image
      // treats as no size rather than as an error.
      if (key_ == "width") width_ = side_of(value);
      if (key_ == "height") height_ = side_of(value);
    }
    if (depth_ == 3 && section_ != section::other) take_id(begin, end);
    return true;
  }

  // The id of an image, the image_id of an annotation.
  void take_id(std::size_t begin, std::size_t end) {
    // Keeps the span and not the value, so ids are later compared by their JSON text: 7, 7.0 and
    // "7" are three different ids.
    if (section_ == section::images && key_ == "id") {
      id_begin_ = begin;
      id_end_ = end;
    } else if (section_ == section::annotations && key_ == "image_id") {
      id_begin_ = begin;
      id_end_ = end;
    }
  }

  // Handles an opening bracket, with depth_ still the level it stands in; the increment comes
  // last, after the checks. The cursor is asked here for brackets at depth 3 or less, and close()
  // asks for the same ones.
  bool open(bool object) {
    if (depth_ > 3) {
      // The limit bounds the nesting of values nobody here reads, so that a text of endless
      // brackets is refused with a place.
      if (depth_ >= json_deepest) {
        return fail(cursor_.opened(), "arrays and objects nested deeper than " +
                                          std::to_string(json_deepest) + " levels");
      }
      ++depth_;
      return true;
    }
    std::size_t begin = cursor_.opened();
    if (depth_ == 0) {
      if (!object) return fail(begin, "the document is not a JSON object");
      saw_object_ = true;
    } else if (depth_ == 1) {
      section_ = section::other;
      if (top_key_ == "images" || top_key_ == "annotations") {
        bool images = top_key_ == "images";
        std::size_t& open = images ? document_.images_open : document_.annotations_open;
        // images_open starts at 0, which can't tell an unseen array from a seen one, so images
        // have a flag of their own; annotations_open starts at none and serves as its own flag.
        bool seen = images ? images_started_ : document_.annotations_open != coco_document::none;
        if (seen) return fail(begin, "the document has two " + top_key_ + " members");
        if (!object) {
          open = begin;
          if (images) images_started_ = true;
          section_ = images ? section::images : section::annotations;
        } else {
          return fail(begin, top_key_ + " is not an array");
        }
      }
    } else if (depth_ == 2 && section_ != section::other) {
      if (!object) {
        return fail(begin, std::string("an entry of ") +
                               (section_ == section::images ? "images" : "annotations") +
                               " is not an object");
      }
      // Everything gathered for an entry is reset here, or an image without a width would inherit
      // the one of the image before it. image_ must also be renewed because end_image moves it
      // away.
      entry_begin_ = begin;
      key_.clear();
      id_begin_ = coco_document::none;
      width_ = height_ = 0;
      has_file_name_ = false;
      image_ = coco_image();
    } else if (depth_ == 3 && section_ == section::images) {
      // An array or object given for one of these keys cancels a value read earlier under the same
      // key in this entry, so a size is dropped and an id counts as absent.
      if (key_ == "width") width_ = 0;
      if (key_ == "height") height_ = 0;
      if (key_ == "id") id_begin_ = coco_document::none;
    } else if (depth_ == 3 && section_ == section::annotations && key_ == "image_id") {
      id_begin_ = coco_document::none;
    }
    ++depth_;
    return true;
  }

  bool close() {
    // Lowered first, so that depth_ is the level the closed value stood in: 2 after an entry, 1
    // after a whole array.
    --depth_;
    if (depth_ > 3) return true;
    std::size_t end = cursor_.closed();
    // closed() gives the offset past the bracket; the arrays' ends are stored as the offset of the
    // bracket itself, the entries' ends as one past it.
    std::size_t begin = end - 1;
    if (depth_ == 1 && section_ != section::other) {
      if (section_ == section::images) {
        document_.images_close = begin;
      } else {
        document_.annotations_close = begin;
      }
      section_ = section::other;
    } else if (depth_ == 2 && section_ == section::images) {
      return end_image(end);
    } else if (depth_ == 2 && section_ == section::annotations) {
      coco_annotation annotation;
      annotation.begin = entry_begin_;
      annotation.end = end;
      document_.annotations.push_back(annotation);
      // One pair for each annotation, at the same index. Where image_id is missing, the second
      // offset is none and the first is the entry's start, so that the error has a place to point
      // at. Matching waits until the parse is over, since annotations may come before images.
      image_ids.emplace_back(id_begin_ == coco_document::none ? entry_begin_ : id_begin_,
                             id_begin_ == coco_document::none ? coco_document::none : id_end_);
    }
    return true;
  }

  // Checks and stores an image once its closing brace is reached, because its members may come in
  // any order. The index is taken before push_back and so is the one the image will have.
  bool end_image(std::size_t end) {
    if (id_begin_ == coco_document::none) return fail(entry_begin_, "an image without an id");
    if (!has_file_name_) return fail(entry_begin_, "an image without a file_name string");
    if (std::string reason = unsafe_file_name(image_.file_name); !reason.empty()) {
      return fail(file_name_at_, reason + ": " + image_.file_name);
    }
    image_.id.assign(text_.substr(id_begin_, id_end_ - id_begin_));
    std::size_t index = document_.images.size();
    // emplace leaves an existing entry alone, so on a repeated id id_at leads to the first image,
    // whose line goes into the message. A handler made for a single entry starts with empty maps
    // and finds no repeats; read_side_by_side looks for those itself.
    auto [id_at, new_id] = ids_.emplace(image_.id, index);
    if (!new_id) {
      text_place first = place_of(text_, document_.images[id_at->second].begin);
      return fail(id_begin_, "image id " + image_.id + " is given twice (first at line " +
                                 std::to_string(first.line) + ")");
    }
    auto [name_at, new_name] = names_.emplace(image_.file_name, index);
    if (!new_name) {
      text_place first = place_of(text_, document_.images[name_at->second].begin);
      return fail(file_name_at_, "file_name " + image_.file_name +
                                     " is given to two images (first at line " +
                                     std::to_string(first.line) + ")");
    }
    // The size is set only where both sides are good: a width of 640 with a height of 0 leaves it
    // empty.
    if (width_ > 0 && height_ > 0) image_.size = image_size{width_, height_};
    image_.begin = entry_begin_;
    image_.end = end;
    document_.images.push_back(std::move(image_));
    return true;
  }

 public:
  // The index of the image whose id is `id`, or none.
  std::size_t image_of(std::string_view id) const {
    // The map's find takes a std::string, hence the copy of the view.
    auto at = ids_.find(std::string(id));
    return at == ids_.end() ? coco_document::none : at->second;
  }

 private:
  std::string_view text_;
  const fs::path& json_file_;
  token_cursor cursor_;
  coco_document& document_;
  std::optional<error> failure_;
  // The number of brackets open around the next token: 0 before the document, 3 among an entry's
  // members.
  int depth_ = 0;
  section section_ = section::other;
  bool saw_object_ = false;
  bool images_started_ = false;
  std::string top_key_;
  std::string key_;
  std::size_t entry_begin_ = 0;
  // none while the entry has shown no id; id_end_ means something only when this is set.
  std::size_t id_begin_ = coco_document::none;
  std::size_t id_end_ = 0;
  std::size_t file_name_at_ = 0;
  bool has_file_name_ = false;
  int width_ = 0;
  int height_ = 0;
  coco_image image_;
  // From an id's JSON text, and below from an unescaped file_name, to an index into
  // document_.images.
  std::unordered_map<std::string, std::size_t> ids_;
  std::unordered_map<std::string, std::size_t> names_;
};

}  // namespace

namespace {

coco_document read_in_order(std::string_view text, const fs::path& json_file) {
  coco_document document;
  rapidjson::MemoryStream stream(text.data(), text.size());
  read_handler handler(text, json_file, stream, document);
  parse_json(text, 0, stream, handler, &handler.stopped, read_action, json_file);
  // Tested before the annotations are matched, so a document without images is refused for that
  // and not for the first annotation's image_id.
  if (!handler.saw_images()) {
    throw json_error(read_action, json_file, text, 0, "the document has no images array");
  }
  for (std::size_t i = 0; i < document.annotations.size(); ++i) {
    // Goes in document order, so the first annotation that can't be matched is the one reported.
    auto [begin, end] = handler.image_ids[i];
    if (end == coco_document::none) {
      throw json_error(read_action, json_file, text, begin, "an annotation without an image_id");
    }
    std::string_view id = text.substr(begin, end - begin);
    std::size_t image = handler.image_of(id);
    if (image == coco_document::none) {
      throw json_error(read_action, json_file, text, begin,
                       "an annotation of image_id " + std::string(id) + ", which no image has");
    }
    document.annotations[i].image = image;
  }
  return document;
}

// Where the two arrays and their entries are, as a scan of the text's
// brackets, quotes and commas finds them, without reading anything else.
struct array_entries {
  // none until the array is found, which also lets the scan notice a second one.
  std::size_t open = coco_document::none;
  std::size_t close = 0;
  std::vector<std::pair<std::size_t, std::size_t>> entries;
};

struct document_outline {
  array_entries images;
  array_entries annotations;
};

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool is_structural(char c) { return c == '"' || c == '[' || c == ']' || c == '{' || c == '}'; }

// The first of text[at, size) that is a quote or a bracket, or size.
std::size_t next_structural(const char* text, std::size_t at, std::size_t size) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i open_square = _mm_set1_epi8('[');
  const __m128i close_square = _mm_set1_epi8(']');
  const __m128i open_curly = _mm_set1_epi8('{');
  const __m128i close_curly = _mm_set1_epi8('}');
  // Loads 16 bytes only while 16 are left, so no read passes the end; the byte loop below takes
  // the remaining 15 or fewer, or the whole text where SSE2 is absent.
  for (; at + 16 <= size; at += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, open_square)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, close_square),
                                  _mm_cmpeq_epi8(bytes, open_curly)),
                     _mm_cmpeq_epi8(bytes, close_curly)));
    // Bit i of the mask is set where byte i matched, so the lowest set bit is the first match:
    // hits at bytes 3 and 9 give 0x208, whose count of trailing zeros is 3. That count is
    // undefined for 0, hence the test before it.
    int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (at < size && !is_structural(text[at])) ++at;
  return at;
}

// Scans JSON text for its structure alone, trusting the reader to check
// the rest.
class outline_scan {
 public:
  explicit outline_scan(std::string_view text) : text_(text) {}

  // The outline of a document that is an object whose images and
  // annotations members (each at most once, keys without escapes) are
  // arrays of objects; nothing otherwise.
  bool scan(document_outline& outline) {
    std::size_t at = skip_space(0);
    if (at == text_.size() || text_[at] != '{') return false;
    at = skip_space(at + 1);
    // An empty object scans well but leaves images.open at none, on which the caller gives up.
    if (at < text_.size() && text_[at] == '}') return true;
    for (;;) {
      if (at == text_.size() || text_[at] != '"') return false;
      std::size_t key_end = string_end(at);
      if (key_end == npos) return false;
      // key_end is past the closing quote, so two quotes come off the length: "id" at offset 0
      // ends at 4, and 4 - 0 - 2 is 2.
      std::string_view key = text_.substr(at + 1, key_end - at - 2);
      // An escaped key could spell images in a way this comparison of raw bytes would miss, so
      // such a document is left to the reading in order.
      if (key.find('\\') != std::string_view::npos) return false;
      at = skip_space(key_end);
      if (at == text_.size() || text_[at] != ':') return false;
      at = skip_space(at + 1);
      if (key == "images" || key == "annotations") {
        array_entries& array = key == "images" ? outline.images : outline.annotations;
        if (array.open != coco_document::none) return false;
        at = scan_array(at, array);
      } else {
        at = value_end(at);
      }
      if (at == npos) return false;
      at = skip_space(at);
      if (at == text_.size()) return false;
      // What follows the closing brace is not looked at here; it stays in the text that
      // read_side_by_side has read as a whole.
      if (text_[at] == '}') return true;
      if (text_[at] != ',') return false;
      at = skip_space(at + 1);
    }
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  std::size_t skip_space(std::size_t at) const {
    while (at < text_.size() && is_space(text_[at])) ++at;
    return at;
  }

  // Past the closing quote of the string opening at `at`.
  std::size_t string_end(std::size_t at) const {
    // Begins after the opening quote. A backslash takes the next byte with it, so an escaped quote
    // does not end the string; a backslash as the last byte runs past the end and gives npos.
    for (++at; at < text_.size(); ++at) {
      if (text_[at] == '\\') {
        ++at;
      } else if (text_[at] == '"') {
        return at + 1;
      }
    }
    return npos;
  }

  // Past the value that begins at `at`: a string, a whole array or object,
  // or a scalar up to the next comma, bracket or space.
  std::size_t value_end(std::size_t at) const {
    if (at >= text_.size()) return npos;
    char c = text_[at];
    if (c == '"') return string_end(at);
    if (c != '[' && c != '{') {
      // A scalar is not checked in any way: it may even be empty, as in {"a":,}, and the later
      // read refuses that.
      while (at < text_.size() && text_[at] != ',' && text_[at] != '}' && text_[at] != ']' &&
             !is_space(text_[at])) {
        ++at;
      }
      return at;
    }
    // Square and curly brackets share one count, so a mismatched pair such as [} passes here and
    // is caught when RapidJSON reads the text.
    int depth = 0;
    for (; (at = next_structural(text_.data(), at, text_.size())) < text_.size(); ++at) {
      c = text_[at];
      if (c == '"') {
        // Strings are jumped over whole, since brackets inside them do not count. string_end gives
        // the offset after the quote, and the loop adds one, so one is taken off to avoid missing
        // a bracket directly after the string.
        at = string_end(at);
        if (at == npos) return npos;
        --at;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) return at + 1;
      }
    }
    return npos;
  }

  // Records the offsets of both brackets and the span [begin, end) of each entry, and returns the
  // offset after the closing bracket. An entry that is not an object gives npos, and so does a
  // comma before the closing bracket.
  std::size_t scan_array(std::size_t at, array_entries& array) const {
    if (at >= text_.size() || text_[at] != '[') return npos;
    array.open = at;
    at = skip_space(at + 1);
    if (at < text_.size() && text_[at] == ']') {
      array.close = at;
      return at + 1;
    }
    for (;;) {
      if (at >= text_.size() || text_[at] != '{') return npos;
      std::size_t end = value_end(at);
      if (end == npos) return npos;
      array.entries.emplace_back(at, end);
      at = skip_space(end);
      if (at >= text_.size()) return npos;
      if (text_[at] == ']') {
        array.close = at;
        return at + 1;
      }
      if (text_[at] != ',') return npos;
      at = skip_space(at + 1);
    }
  }

  std::string_view text_;
};

// Entries read a chunk at a time.
constexpr std::size_t chunk_entries = 4096;

// What one chunk hands back. Each chunk fills its own, so the threads share nothing they write.
struct entries_read {
  coco_document part;
  std::vector<std::pair<std::size_t, std::size_t>> image_ids;
  bool failed = false;
};

// The document read with `jobs` threads: the top level in order, the
// entries of both arrays in chunks side by side. Nothing where anything
// is refused: the reading in order then says what, and where.
std::optional<coco_document> read_side_by_side(std::string_view text, const fs::path& json_file,
                                               unsigned jobs) {
  document_outline outline;
  if (!outline_scan(text).scan(outline) || outline.images.open == coco_document::none) {
    return std::nullopt;
  }
  // The document without the arrays' entries, read as a whole.
  std::string top;
  std::vector<const array_entries*> arrays{&outline.images};
  if (outline.annotations.open != coco_document::none) arrays.push_back(&outline.annotations);
  // The pieces are copied from front to back, so the arrays must be in text order; annotations may
  // come first.
  std::sort(arrays.begin(), arrays.end(),
            [](const array_entries* a, const array_entries* b) { return a->open < b->open; });
  std::size_t at = 0;
  for (const array_entries* array : arrays) {
    // Copies through the opening bracket and goes on at the closing one:
    // {"images":[{"id":1}],"x":2} becomes {"images":[],"x":2}.
    top.append(text.substr(at, array->open + 1 - at));
    at = array->close;
  }
  top.append(text.substr(at));
  try {
    // Called for its refusals alone. The result is dropped, and so is any error, because its
    // offsets would be those of the shortened text.
    read_in_order(top, json_file);
  } catch (const error&) {
    return std::nullopt;
  }
  coco_document document;
  document.images_open = outline.images.open;
  document.images_close = outline.images.close;
  document.annotations_open = outline.annotations.open;
  document.annotations_close = outline.annotations.close;
  // Rounds up: 4097 entries make 2 chunks, and no entries make none.
  const std::size_t image_chunks = (outline.images.entries.size() + chunk_entries - 1) / chunk_entries;
  const std::size_t annotation_chunks =
      (outline.annotations.entries.size() + chunk_entries - 1) / chunk_entries;
  std::function<entries_read(std::size_t)> work = [&](std::size_t c) {
    // Chunk numbers run through the images first, then the annotations: with 2 image chunks, c = 3
    // is the second annotation chunk and begins at entry 4096.
    bool images = c < image_chunks;
    const array_entries& array = images ? outline.images : outline.annotations;
    std::size_t first = (images ? c : c - image_chunks) * chunk_entries;
    std::size_t last = std::min(array.entries.size(), first + chunk_entries);
    entries_read read;
    try {
      for (std::size_t i = first; i < last; ++i) {
        auto [begin, end] = array.entries[i];
        // The stream holds one entry, while the handler gets the whole text and the entry's offset
        // as base, so the offsets it stores are those of the document and need no shift when
        // chunks are joined.
        rapidjson::MemoryStream stream(text.data() + begin, end - begin);
        read_handler handler(text, json_file, stream, begin,
                             images ? read_handler::section::images
                                    : read_handler::section::annotations,
                             read.part);
        parse_json(text, begin, stream, handler, &handler.stopped, read_action, json_file);
        read.image_ids.insert(read.image_ids.end(), handler.image_ids.begin(),
                              handler.image_ids.end());
      }
    } catch (const error&) {
      // An error ends the chunk and is kept only as this flag, since the reading in order will
      // word it.
      read.failed = true;
    }
    return read;
  };
  bool failed = false;
  std::unordered_map<std::string, std::size_t> names;
  std::vector<std::pair<std::size_t, std::size_t>> image_ids;
  // Joins a chunk to the document. It needs the chunks in order and one at a time: it writes
  // shared vectors without a lock, and an annotation's index must stay that of its image_ids pair.
  std::function<void(std::size_t, entries_read&&)> consume = [&](std::size_t, entries_read&& read) {
    failed = failed || read.failed;
    if (failed) return;
    for (coco_image& image : read.part.images) {
      // Finds a file_name shared by two images, even across chunks, which the handlers of single
      // entries can't see.
      if (!names.emplace(image.file_name, document.images.size()).second) {
        failed = true;
        return;
      }
      document.images.push_back(std::move(image));
    }
    document.annotations.insert(document.annotations.end(), read.part.annotations.begin(),
                                read.part.annotations.end());
    image_ids.insert(image_ids.end(), read.image_ids.begin(), read.image_ids.end());
  };
  for_each_in_order(image_chunks + annotation_chunks, jobs, work, consume);
  if (failed) return std::nullopt;
  // The images are all in: their ids stay where they are.
  std::unordered_map<std::string_view, std::size_t> ids;
  for (std::size_t i = 0; i < document.images.size(); ++i) {
    // The keys are views of the images' own strings. A short string may keep its characters inside
    // the object, so filling this map while the vector still grew could leave views of moved
    // strings.
    if (!ids.emplace(document.images[i].id, i).second) return std::nullopt;
  }
  // The function returns true for an annotation that can't be matched, and a result equal to the
  // size means there was none. Calls may run side by side: each writes only its own annotation,
  // and the map is only read.
  std::size_t unknown = first_in_order(document.annotations.size(), jobs, [&](std::size_t i) {
    auto [begin, end] = image_ids[i];
    if (end == coco_document::none) return true;
    auto image = ids.find(text.substr(begin, end - begin));
    if (image == ids.end()) return true;
    document.annotations[i].image = image->second;
    return false;
  });
  if (unknown != document.annotations.size()) return std::nullopt;
  return document;
}

}  // namespace

coco_document read_coco(std::string_view text, const fs::path& json_file, unsigned jobs) {
  jobs = worker_count(jobs);
  if (jobs > 1) {
    // An empty result means only that something was refused or that the scan could not follow the
    // text. The reading in order below then decides, starting afresh, so a document the scan gives
    // up on may still be read.
    if (std::optional<coco_document> document = read_side_by_side(text, json_file, jobs)) {
      return std::move(*document);
    }
  }
  return read_in_order(text, json_file);
}

}  // namespace morvane
