#pragma once

// libpng driven from memory: the state its callbacks share with the
// C-style frames that call it, and the callbacks, for the image decoder
// and the mask codec alike.

#include <csetjmp>
#include <cstddef>
#include <vector>

#include <png.h>

namespace morvane {

// What libpng's callbacks share with the frames that drive it. libpng
// reports an error by a longjmp back into those frames (to `abort`), so
// nothing here, and nothing in those frames, has a destructor.
struct png_memory {
  std::jmp_buf abort;
  char message[256] = "";  // libpng's reason for the error that ended it
  // Reading: the content and how far libpng has read it.
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
  // The image's rows (0 until its header is read) and whether it is
  // interlaced; `rows_done` is set where libpng asked for more once every
  // row was read.
  png_uint_32 rows = 0;
  bool interlaced = false;
  bool rows_done = false;
  // Writing: a buffer of malloc's, which the caller frees.
  unsigned char* out = nullptr;
  std::size_t out_size = 0;
  std::size_t out_capacity = 0;
};

// libpng's error callback for a struct whose error pointer is a
// png_memory: keeps libpng's message and jumps to its `abort`.
[[noreturn]] void png_memory_give_up(png_structp png, png_const_charp message);

// libpng's warning callback: a warning loses nothing that is read (a
// damaged ancillary chunk is dropped, tRNS but for masks); nothing reaches
// standard error.
void png_memory_ignore_warning(png_structp png, png_const_charp message);

// Reads from the png_memory that is the struct's I/O pointer. Once every
// row of the image is read (of its last pass, interlaced), a read fails
// and sets `rows_done`: libpng goes on inflating after the last row to see
// the data end, which a stream that runs on past its rows makes cost
// seconds a megabyte. Data that end before what libpng asks for fail too.
void png_memory_read(png_structp png, png_bytep into, png_size_t length);

// Writes to the png_memory that is the struct's I/O pointer, growing its
// buffer as needed (an error where memory runs out).
void png_memory_write(png_structp png, png_bytep data, png_size_t length);

// libpng's flush callback: nothing to flush in memory.
void png_memory_flush(png_structp png);

// A read struct and its info, destroyed with this.
struct png_read_structs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~png_read_structs() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Makes `structs` a reader of `bytes` for `state`, which is its error
// pointer (png_memory_give_up, png_memory_ignore_warning); std::bad_alloc
// where libpng cannot make them. The reader reads once given
// png_memory_read with `state` (png_set_read_fn). `bytes` and `state`
// outlive the reading.
void open_png_reader(png_read_structs& structs, png_memory& state,
                     const std::vector<unsigned char>& bytes);

}  // namespace morvane
