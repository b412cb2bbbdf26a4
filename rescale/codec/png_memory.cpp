/*
 * Feeds libpng from a byte vector and collects its output in a malloc buffer, with a png_memory
 * behind the error and I/O pointers. A callback that fails goes through png_error to
 * png_memory_give_up, which jumps to state->abort, so the driving frame must have called setjmp on
 * it and still be running.
 */
#include "rescale/codec/png_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace morvane {

namespace {

bool read_every_row(png_structp png, const png_memory& state) {
  if (state.rows == 0) return false;
  // Passes count from 0, so 7 means that all seven are done; the row number starts again in each
  // pass and so settles only images without interlacing.
  return state.interlaced ? png_get_current_pass_number(png) >= 7
                          : png_get_current_row_number(png) >= state.rows;
}

}  // namespace

void png_memory_give_up(png_structp png, png_const_charp message) {
  auto state = static_cast<png_memory*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message ? message : "libpng failed");
  std::longjmp(state->abort, 1);
}

void png_memory_ignore_warning(png_structp, png_const_charp) {}

void png_memory_read(png_structp png, png_bytep into, png_size_t length) {
  auto state = static_cast<png_memory*>(png_get_io_ptr(png));
  if (read_every_row(png, *state)) {
    state->rows_done = true;
    png_error(png, "read past the last row");
  }
  // Since at stays within size, the subtraction cannot wrap, as at + length could.
  if (length > state->size - state->at) png_error(png, "the data ends before the image does");
  std::memcpy(into, state->data + state->at, length);
  state->at += length;
}

void png_memory_write(png_structp png, png_bytep data, png_size_t length) {
  auto state = static_cast<png_memory*>(png_get_io_ptr(png));
  if (length > state->out_capacity - state->out_size) {
    // From empty, 8 bytes give a capacity of 8; 13 more need 21, which beats the doubled 16.
    std::size_t capacity = std::max(state->out_capacity * 2, state->out_size + length);
    void* grown = std::realloc(state->out, capacity);
    // A failed realloc leaves the old block in state->out, still the caller's to free.
    if (!grown) png_error(png, "out of memory");
    state->out = static_cast<unsigned char*>(grown);
    state->out_capacity = capacity;
  }
  std::memcpy(state->out + state->out_size, data, length);
  state->out_size += length;
}

void png_memory_flush(png_structp) {}

void open_png_reader(png_read_structs& structs, png_memory& state,
                     const std::vector<unsigned char>& bytes) {
  state.data = bytes.data();
  state.size = bytes.size();
  structs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_memory_give_up,
                                       png_memory_ignore_warning);
  if (!structs.png) throw std::bad_alloc();
  structs.info = png_create_info_struct(structs.png);
  // structs already owns png here, so its destructor frees it when this throws.
  if (!structs.info) throw std::bad_alloc();
}

}  // namespace morvane
