#include "rescale/codec/annotation.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlversion.h>

#include "rescale/codec/orientation.h"
#include "rescale/error.h"
#include "rescale/image_limits.h"
#include "rescale/markup_limits.h"
#include "rescale/number_text.h"
#include "rescale/scale.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// libxml2 2.12 made the structured-error callback take a const error.
#if LIBXML_VERSION >= 21200
using libxml2_error = const xmlError;
#else
using libxml2_error = xmlError;
#endif

struct parser_context_deleter {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

struct xml_memory_deleter {
  void operator()(xmlChar* memory) const { xmlFree(memory); }
};

struct parse_failure {
  std::string message;
  int line = 0;
  int column = 0;
};

// Keeps the first error, which names the actual fault; later ones are
// consequences. Nothing goes to standard error.
void note_first_error(void* data, libxml2_error* e) {
  auto context = static_cast<xmlParserCtxt*>(data);
  auto failure = static_cast<std::optional<parse_failure>*>(context->_private);
  if (failure->has_value() || e->level < XML_ERR_ERROR) return;
  std::string message = e->message ? e->message : "not well-formed XML";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  if (e->line > 0) {
    *failure = parse_failure{message, e->line, e->int2};
  } else {  // not from the parser: where the parser stands
    *failure = parse_failure{message, xmlSAX2GetLineNumber(context),
                             xmlSAX2GetColumnNumber(context)};
  }
}

// For the parser's own errors: keeps the first and stops the parser there,
// since some inputs (a comment full of "--") raise an error every few
// bytes, each costing more than the last. (Errors from elsewhere, such as
// the encoding converters, must not stop it: the parser may be in the
// middle of switching its input.)
void keep_first_error(void* data, libxml2_error* e) {
  note_first_error(data, e);
  if (e->level >= XML_ERR_ERROR) xmlStopParser(static_cast<xmlParserCtxt*>(data));
}

bool is_predefined_entity(std::string_view name) {
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

// Whether an entity's replacement text refers to an entity other than the
// five predefined ones.
bool refers_to_other_entities(std::string_view text) {
  for (std::size_t at = text.find('&'); at != std::string_view::npos;
       at = text.find('&', at + 1)) {
    std::size_t end = text.find(';', at);
    std::string_view name = text.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    if (name.empty() || name[0] != '#') {
      if (!is_predefined_entity(name)) return true;
    }
  }
  return false;
}

// Refuses a general entity whose text refers to other entities. libxml2
// walks an entity's replacement text at each reference to it even without
// substitution, so entities nested a few levels deep (a billion laughs)
// cost exponential time; annotations have no use for them.
void declare_flat_entities_only(void* data, const xmlChar* name, int type,
                                const xmlChar* public_id, const xmlChar* system_id,
                                xmlChar* content) {
  auto context = static_cast<xmlParserCtxt*>(data);
  if (content && (type == XML_INTERNAL_GENERAL_ENTITY) &&
      refers_to_other_entities(reinterpret_cast<const char*>(content))) {
    auto failure = static_cast<std::optional<parse_failure>*>(context->_private);
    if (!failure->has_value()) {
      *failure = parse_failure{"entity " + std::string(reinterpret_cast<const char*>(name)) +
                                   " refers to other entities",
                               xmlSAX2GetLineNumber(context), xmlSAX2GetColumnNumber(context)};
    }
    xmlStopParser(context);
    return;
  }
  xmlSAX2EntityDecl(data, name, type, public_id, system_id, content);
}

// Keeps the reason of the first error into the string at `data`: its
// message, or for a failed allocation, which has none, "out of memory".
void note_first_reason(void* data, libxml2_error* e) {
  auto reason = static_cast<std::string*>(data);
  if (!reason->empty()) return;
  if (e->message) {
    *reason = e->message;
    while (!reason->empty() && (reason->back() == '\n' || reason->back() == ' ')) {
      reason->pop_back();
    }
  }
  if (reason->empty()) {
    *reason = e->code == XML_ERR_NO_MEMORY ? "out of memory"
                                           : "libxml2 error " + std::to_string(e->code);
  }
}

// Sends libxml2's errors that no parser context catches (those of its
// encoding converters and output buffers) to `handler`, on this thread,
// while the value lives; otherwise they go to standard error.
class libxml2_errors_to {
 public:
  libxml2_errors_to(void* data, xmlStructuredErrorFunc handler) {
    xmlSetStructuredErrorFunc(data, handler);
  }
  ~libxml2_errors_to() { xmlSetStructuredErrorFunc(nullptr, nullptr); }
  libxml2_errors_to(const libxml2_errors_to&) = delete;
  libxml2_errors_to& operator=(const libxml2_errors_to&) = delete;
};

constexpr const char* coordinate_names[] = {"xmin", "ymin", "xmax", "ymax"};

// The namespace name of `node`, or null for none.
const xmlChar* namespace_of(const xmlNode* node) {
  return node->ns ? node->ns->href : nullptr;
}

// Whether `node` is an element of local name `name` in the root element's
// own namespace (none, or the one its xmlns gives it), whatever its prefix.
bool has_name(const xmlNode* node, const char* name) {
  if (node->type != XML_ELEMENT_NODE ||
      xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) != 0) {
    return false;
  }
  const xmlNode* root = xmlDocGetRootElement(node->doc);
  return root && xmlStrEqual(namespace_of(node), namespace_of(root));
}

xmlNode* first_child(xmlNode* parent, const char* name) {
  for (xmlNode* child = parent->children; child; child = child->next) {
    if (has_name(child, name)) return child;
  }
  return nullptr;
}

bool is_character_data(const xmlNode* node) {
  return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}

// An element's text: its character data before its first child element;
// nothing when it has none.
std::optional<std::string> element_text(const xmlNode* element) {
  std::optional<std::string> text;
  for (const xmlNode* child = element->children;
       child && child->type != XML_ELEMENT_NODE; child = child->next) {
    if (is_character_data(child) && child->content) {
      text = text.value_or("") +
             reinterpret_cast<const char*>(child->content);
    }
  }
  return text;
}

bool holds_entity_reference(const xmlNode* element) {
  for (const xmlNode* child = element->children;
       child && child->type != XML_ELEMENT_NODE; child = child->next) {
    if (child->type == XML_ENTITY_REF_NODE) return true;
  }
  return false;
}

// Replaces the element's text, and only that: child elements, comments and
// everything after the first child element stay.
void replace_element_text(xmlNode* element, const std::string& text) {
  xmlNode* child = element->children;
  while (child && child->type != XML_ELEMENT_NODE) {
    xmlNode* next = child->next;
    if (is_character_data(child) || child->type == XML_ENTITY_REF_NODE) {
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    }
    child = next;
  }
  xmlNode* node = xmlNewDocTextLen(
      element->doc, reinterpret_cast<const xmlChar*>(text.data()),
      static_cast<int>(text.size()));
  if (element->children) {
    xmlAddPrevSibling(element->children, node);
  } else {
    xmlAddChild(element, node);
  }
}

// Every image a run writes has three channels, whatever its input had.
constexpr int output_channels = 3;

// What the messages about a coordinate call the element that holds it
// ("object 1", "part 2 of object 1", "point 1 of object 1"), and the
// element itself where it is missing ("<bndbox> of object 1").
struct coordinate_owner {
  std::string name;
  std::string holder;
};

coordinate_owner box_of(const std::string& name) { return {name, "<bndbox> of " + name}; }

std::string object_name(int object_number) { return "object " + std::to_string(object_number); }

std::string within(const char* kind, int number, int object_number) {
  return std::string(kind) + " " + std::to_string(number) + " of " + object_name(object_number);
}

// One coordinate element, its text and the number it holds.
struct coordinate_reading {
  xmlNode* element;
  std::string text;
  double value;  // may be infinite, never NaN
};

// Reads a coordinate as written; missing, not plain text or not a number
// is a value error of `action` naming the file.
coordinate_reading read_coordinate(xmlNode* parent, const char* coordinate,
                                   const coordinate_owner& owner, const char* action,
                                   const fs::path& xml_in_file) {
  auto fail = [&](const std::string& reason) {
    return error(error_kind::value, action, xml_in_file, reason);
  };
  std::string where = "<" + std::string(coordinate) + "> of " + owner.name;
  xmlNode* element = first_child(parent, coordinate);
  if (!element) throw fail(owner.holder + " has no <" + coordinate + ">");
  if (holds_entity_reference(element)) throw fail(where + " holds an entity reference");
  std::optional<std::string> text = element_text(element);
  if (!text) throw fail(where + " has no text");
  std::optional<double> value = parse_decimal(*text);
  if (!value || std::isnan(*value)) {
    throw fail(where + " is not a number: \"" + *text + "\"");
  }
  return {element, *std::move(text), *value};
}

double scaled_value(double value, double factor, coordinate_rule rule) {
  return rule == coordinate_rule::round ? rounded_product(value, factor)
                                        : truncated_product(value, factor);
}

// What every coordinate of one annotation goes through.
struct coordinate_mapping {
  sample_geometry geometry;
  annotation_rules rules;
  bool turns = false;
  image_size stored;  // the input as stored, before the decoder turned it
};

// One axis of the mapping: x (false) or y (true).
struct axis {
  double factor;
  int input_side;
  int scaled_side;
  int offset;
  int output_side;
};

axis axis_of(const coordinate_mapping& mapping, bool vertical) {
  const sample_geometry& g = mapping.geometry;
  return vertical ? axis{g.factor_y, g.input.height, g.scaled.height, g.offset_y, g.output.height}
                  : axis{g.factor_x, g.input.width, g.scaled.width, g.offset_x, g.output.width};
}

// Fails as a run does where the coordinate's product is not finite.
void refuse_unscalable(const coordinate_reading& read, const char* coordinate,
                       const coordinate_owner& owner, double factor, coordinate_rule rule,
                       const fs::path& xml_in_file) {
  double scaled = scaled_value(read.value, factor, rule);
  std::string where = "<" + std::string(coordinate) + "> of " + owner.name;
  if (std::isnan(scaled)) {
    throw error(error_kind::value, "rescale annotation", xml_in_file,
                where + " is not a number: \"" + read.text + "\"");
  }
  if (std::isinf(scaled)) {
    throw error(error_kind::overflow, "rescale annotation", xml_in_file,
                where + " is infinite once scaled");
  }
}

// Reads the coordinates named `names` of `parent`, each refused as a run
// refuses it, those at `vertical` positions being y.
template <std::size_t count>
std::array<coordinate_reading, count> read_scalable(xmlNode* parent,
                                                    const char* const (&names)[count],
                                                    const bool (&vertical)[count],
                                                    const coordinate_owner& owner,
                                                    const coordinate_mapping& mapping,
                                                    const fs::path& xml_in_file) {
  std::array<coordinate_reading, count> readings;
  for (std::size_t i = 0; i < count; ++i) {
    readings[i] = read_coordinate(parent, names[i], owner, "rescale annotation", xml_in_file);
    refuse_unscalable(readings[i], names[i], owner, axis_of(mapping, vertical[i]).factor,
                      mapping.rules.rule, xml_in_file);
  }
  return readings;
}

// One value of the output image along `along`. A rounded product may pass
// the resampled side where truncation cannot: one that rounds to a pixel
// of the input is held there, so that a box at the input's edge stays
// inside the resampled image, even where its edge was stored with float
// noise (416.00000000000006 on a 416-wide image). Then placed by the offset.
double output_value(double value, const axis& along, coordinate_rule rule) {
  double scaled = scaled_value(value, along.factor, rule);
  double pixel = round_half_away(value);
  if (rule == coordinate_rule::round && pixel >= 0 && pixel <= along.input_side) {
    scaled = std::min(scaled, static_cast<double>(along.scaled_side));
  }
  return along.offset == 0 ? scaled : scaled + along.offset;
}

void write_value(const coordinate_reading& read, const char* coordinate,
                 const coordinate_owner& owner, double scaled, const fs::path& xml_in_file) {
  // Turning moves a value by at most a side, which keeps a finite product finite.
  if (!std::isfinite(scaled)) {
    throw error(error_kind::overflow, "rescale annotation", xml_in_file,
                "<" + std::string(coordinate) + "> of " + owner.name + " is infinite once scaled");
  }
  replace_element_text(read.element, integer_text(scaled));
}

double box_area(const std::array<double, 4>& box) {
  double width = box[2] - box[0];
  double height = box[3] - box[1];
  return width > 0 && height > 0 ? width * height : 0;
}

// What the hold did to a box: its areas before and after, and whether it
// moved a coordinate.
struct held_box {
  double before = 0;
  double after = 0;
  bool cut = false;
};

held_box rescale_box(xmlNode* box, const coordinate_owner& owner,
                     const coordinate_mapping& mapping, const fs::path& xml_in_file) {
  constexpr bool vertical[] = {false, true, false, true};
  auto read = read_scalable(box, coordinate_names, vertical, owner, mapping, xml_in_file);
  voc_box values{read[0].value, read[1].value, read[2].value, read[3].value};
  if (mapping.turns) values = turn_box(values, mapping.rules.orientation, mapping.stored);
  const double turned[] = {values.xmin, values.ymin, values.xmax, values.ymax};
  std::array<double, 4> scaled;
  for (int i = 0; i < 4; ++i) {
    scaled[i] = output_value(turned[i], axis_of(mapping, vertical[i]), mapping.rules.rule);
  }
  held_box held;
  std::array<double, 4> written = scaled;
  if (mapping.geometry.holds()) {
    for (int i = 0; i < 4; ++i) {
      double side = axis_of(mapping, vertical[i]).output_side;
      // NaN cannot come of a finite product; infinities fail when written.
      if (std::isfinite(scaled[i])) written[i] = std::clamp(scaled[i], 0.0, side);
      held.cut = held.cut || written[i] != scaled[i];
    }
    held.before = box_area(scaled);
    held.after = box_area(written);
  }
  for (int i = 0; i < 4; ++i) {
    write_value(read[i], coordinate_names[i], owner, written[i], xml_in_file);
  }
  return held;
}

// Whether the point is to be removed: outside a held output.
bool rescale_point(xmlNode* point, const coordinate_owner& owner,
                   const coordinate_mapping& mapping, const fs::path& xml_in_file) {
  constexpr const char* point_names[] = {"x", "y"};
  constexpr bool vertical[] = {false, true};
  auto read = read_scalable(point, point_names, vertical, owner, mapping, xml_in_file);
  voc_point value{read[0].value, read[1].value};
  if (mapping.turns) value = turn_point(value, mapping.rules.orientation, mapping.stored);
  double x = output_value(value.x, axis_of(mapping, false), mapping.rules.rule);
  double y = output_value(value.y, axis_of(mapping, true), mapping.rules.rule);
  write_value(read[0], "x", owner, x, xml_in_file);
  write_value(read[1], "y", owner, y, xml_in_file);
  const image_size& out = mapping.geometry.output;
  return mapping.geometry.holds() && !(x >= 0 && x <= out.width && y >= 0 && y <= out.height);
}

bool is_blank_text(const xmlNode* node) {
  if (!node || node->type != XML_TEXT_NODE || !node->content) return false;
  for (const xmlChar* c = node->content; *c; ++c) {
    if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') return false;
  }
  return true;
}

// Takes `element` out of its tree with the blank text before it, its
// indentation.
void remove_element(xmlNode* element) {
  if (is_blank_text(element->prev)) {
    xmlNode* indent = element->prev;
    xmlUnlinkNode(indent);
    xmlFreeNode(indent);
  }
  xmlUnlinkNode(element);
  xmlFreeNode(element);
}

// Gives `object` a "truncated" child of text 1: its first one, or one
// added after its last element, indented as that one is.
void mark_truncated(xmlNode* object) {
  if (xmlNode* truncated = first_child(object, "truncated")) {
    replace_element_text(truncated, "1");
    return;
  }
  xmlNode* last = nullptr;
  for (xmlNode* child = object->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) last = child;
  }
  xmlNode* element = xmlNewDocNode(object->doc, object->ns,
                                   reinterpret_cast<const xmlChar*>("truncated"),
                                   reinterpret_cast<const xmlChar*>("1"));
  if (!element) throw std::bad_alloc();
  if (!last) {
    xmlAddChild(object, element);
    return;
  }
  xmlAddNextSibling(last, element);
  if (is_blank_text(last->prev)) xmlAddPrevSibling(element, xmlCopyNode(last->prev, 1));
}

// The object's own box, the first box of each of its parts, and each of
// its points; whether the object is to be removed.
bool rescale_object(xmlNode* object, int object_number, const coordinate_mapping& mapping,
                    const fs::path& xml_in_file) {
  std::string name = object_name(object_number);
  std::optional<held_box> own;
  if (xmlNode* box = first_child(object, "bndbox")) {
    own = rescale_box(box, box_of(name), mapping, xml_in_file);
  }
  std::vector<xmlNode*> removed;
  int part_number = 0;
  int point_number = 0;
  for (xmlNode* child = object->children; child; child = child->next) {
    if (has_name(child, "part")) {
      ++part_number;
      if (xmlNode* box = first_child(child, "bndbox")) {
        held_box held = rescale_box(box, box_of(within("part", part_number, object_number)),
                                    mapping, xml_in_file);
        if (held.before > 0 && held.after == 0) removed.push_back(child);
      }
    } else if (has_name(child, "point")) {
      std::string point = within("point", ++point_number, object_number);
      if (rescale_point(child, {point, point}, mapping, xml_in_file)) removed.push_back(child);
    }
  }
  if (own && own->before > 0) {
    const std::optional<decimal_fraction>& least = mapping.rules.min_visibility;
    if (own->after == 0 || (least && below_fraction(own->after, own->before, *least))) {
      return true;
    }
  }
  for (xmlNode* element : removed) remove_element(element);
  if (own && own->cut) mark_truncated(object);
  return false;
}

void record_image_size(xmlNode* root, image_size resized) {
  xmlNode* size = first_child(root, "size");
  if (!size) return;
  if (xmlNode* width = first_child(size, "width")) {
    replace_element_text(width, std::to_string(resized.width));
  }
  if (xmlNode* height = first_child(size, "height")) {
    replace_element_text(height, std::to_string(resized.height));
  }
  if (xmlNode* depth = first_child(size, "depth")) {
    replace_element_text(depth, std::to_string(output_channels));
  }
}

// The first "name" text of `element`, and its first "bndbox" read as a
// check reads it: the box, or why it does not read.
template <typename annotated>
void read_named_box(xmlNode* element, const coordinate_owner& owner,
                    const fs::path& xml_in_file, annotated& into) {
  if (xmlNode* name = first_child(element, "name")) into.name = element_text(name).value_or("");
  xmlNode* box = first_child(element, "bndbox");
  if (!box) return;
  try {
    double values[4];
    for (int i = 0; i < 4; ++i) {
      values[i] =
          read_coordinate(box, coordinate_names[i], owner, "read annotation", xml_in_file).value;
    }
    into.box = annotated_box{values[0], values[1], values[2], values[3]};
  } catch (const error& e) {
    into.problem = e.reason();
  }
}

// A side of "size" as a whole number of pixels.
std::optional<int> whole_pixels(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::optional<double> value = parse_decimal(*text);
  if (!value || !(*value >= 0 && *value <= INT_MAX) || *value != std::trunc(*value)) {
    return std::nullopt;
  }
  return static_cast<int>(*value);
}
}  // namespace

annotation_tree parse_annotation(std::string_view bytes,
                                 const fs::path& xml_in_file) {
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  if (bytes.size() > INT_MAX) {
    throw error(error_kind::xml, "parse annotation", xml_in_file,
                "file too large");
  }
  refuse_costly_markup(bytes, xml_in_file);
  std::unique_ptr<xmlParserCtxt, parser_context_deleter> context(
      xmlNewParserCtxt());
  if (!context) throw std::bad_alloc();
  std::optional<parse_failure> failure;
  context->_private = &failure;
  context->sax->serror = keep_first_error;
  context->sax->entityDecl = declare_flat_entities_only;
  libxml2_errors_to caught(context.get(), note_first_error);
  annotation_tree tree(xmlCtxtReadMemory(context.get(), bytes.data(),
                                         static_cast<int>(bytes.size()),
                                         nullptr, nullptr, XML_PARSE_NONET));
  if (!tree || !context->wellFormed || failure || !xmlDocGetRootElement(tree.get())) {
    if (!failure) failure = parse_failure{"not well-formed XML", 0, 0};
    throw error(error_kind::xml, "parse annotation", xml_in_file,
                failure->message + " (line " + std::to_string(failure->line) +
                    ", column " + std::to_string(failure->column) + ")",
                0, failure->line, failure->column);
  }
  return tree;
}

void rescale_annotation(xmlDoc& tree, const coordinate_scaling& scaling,
                        const fs::path& xml_in_file) {
  sample_geometry geometry;
  geometry.input = scaling.input;
  geometry.scaled = geometry.output = scaling.output;
  geometry.factor_x = geometry.factor_y = scaling.factor;
  annotation_rules rules;
  rules.rule = scaling.rule;
  rules.orientation = scaling.orientation;
  rescale_annotation(tree, geometry, rules, xml_in_file);
}

annotation_changes rescale_annotation(xmlDoc& tree, const sample_geometry& geometry,
                                      const annotation_rules& rules,
                                      const fs::path& xml_in_file) {
  coordinate_mapping mapping;
  mapping.geometry = geometry;
  mapping.rules = rules;
  mapping.stored = turned_size(geometry.input, rules.orientation);
  mapping.turns = coordinates_turn(annotation_size(tree), rules.orientation, mapping.stored);
  xmlNode* root = xmlDocGetRootElement(&tree);
  annotation_changes changes;
  int object_number = 0;
  std::vector<xmlNode*> removed;
  for (xmlNode* obj = root->children; obj; obj = obj->next) {
    if (!has_name(obj, "object")) continue;
    if (rescale_object(obj, ++object_number, mapping, xml_in_file)) {
      removed.push_back(obj);
      changes.removed_objects.push_back(object_number);
    }
  }
  for (xmlNode* obj : removed) remove_element(obj);
  record_image_size(root, geometry.output);
  return changes;
}

std::vector<annotated_object> read_objects(xmlDoc& tree, const fs::path& xml_in_file) {
  std::vector<annotated_object> objects;
  xmlNode* root = xmlDocGetRootElement(&tree);
  int object_number = 0;
  for (xmlNode* obj = root->children; obj; obj = obj->next) {
    if (!has_name(obj, "object")) continue;
    annotated_object object;
    object.number = ++object_number;
    read_named_box(obj, box_of(object_name(object_number)), xml_in_file, object);
    int point_number = 0;
    for (xmlNode* child = obj->children; child; child = child->next) {
      if (has_name(child, "point")) {
        std::string point = within("point", ++point_number, object_number);
        try {
          object.points.push_back(
              {read_coordinate(child, "x", {point, point}, "read annotation", xml_in_file).value,
               read_coordinate(child, "y", {point, point}, "read annotation", xml_in_file).value});
        } catch (const error&) {
          // A point that does not read is left out: the run's own message says why.
        }
        continue;
      }
      if (!has_name(child, "part")) continue;
      annotated_part part;
      part.number = static_cast<int>(object.parts.size()) + 1;
      read_named_box(child, box_of(within("part", part.number, object_number)), xml_in_file,
                     part);
      object.parts.push_back(std::move(part));
    }
    objects.push_back(std::move(object));
  }
  return objects;
}

std::optional<image_size> annotation_size(xmlDoc& tree) {
  std::optional<int> width = whole_pixels(declared_size_text(tree, "width"));
  std::optional<int> height = whole_pixels(declared_size_text(tree, "height"));
  if (!width || !height) return std::nullopt;
  return image_size{*width, *height};
}
std::optional<std::string> declared_size_text(xmlDoc& tree, const char* side) {
  xmlNode* size = first_child(xmlDocGetRootElement(&tree), "size");
  xmlNode* element = size ? first_child(size, side) : nullptr;
  if (!element) return std::nullopt;
  return element_text(element).value_or("");
}

std::string serialize_annotation(xmlDoc& tree, const fs::path& xml_out_file) {
  xmlChar* memory = nullptr;
  int size = 0;
  std::string reason;
  {
    libxml2_errors_to caught(&reason, note_first_reason);
    xmlDocDumpMemoryEnc(&tree, &memory, &size, "UTF-8");
  }
  std::unique_ptr<xmlChar, xml_memory_deleter> owner(memory);
  if (!memory) {
    throw error(error_kind::xml, "serialise annotation", xml_out_file,
                "the XML writer failed" + (reason.empty() ? "" : ": " + reason));
  }
  return std::string(reinterpret_cast<const char*>(memory),
                     static_cast<std::size_t>(size));
}

}  // namespace morvane
