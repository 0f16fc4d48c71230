// PNG through libpng and JPEG through libjpeg-turbo. Both libraries report
// errors by longjmp: each decoder keeps everything that needs cleaning up in a
// state struct owned by the caller's frame, and the functions that call setjmp
// hold no C++ objects of their own.

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// clang-format off
#include <png.h>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "platform/graphics/internal/Cairo.h"
#include "platform/graphics/internal/Codecs.h"

namespace platform::graphics_internal {

namespace {

// Premultiplies 8-bit BGRA in place (x·a/255, rounded), each pixel as one
// 32-bit word: red and blue together, then green. Without branches (exact for
// alpha 0 and 255 too), so that the compiler vectorises it; never inlined into
// the decoder, whose setjmp keeps code from being optimised.
[[gnu::noinline]] void premultiply(uint8_t* row, int width) {
  // Each 8-bit product gets 128 added and its own high byte folded back in, which gives the
  // rounded division by 255. A channel of 200 at alpha 128 gives 25600, then 25728, then 25828,
  // and the shift leaves 100. The largest sum is 65407, below 65536, so blue never carries into
  // red in the shared word. Taking alpha from the top byte relies on little-endian order.
  for (int x = 0; x < width; ++x) {
    uint32_t p;
    std::memcpy(&p, row + 4 * static_cast<ptrdiff_t>(x), 4);
    uint32_t a = p >> 24;
    uint32_t rb = (p & 0x00ff00ffu) * a + 0x00800080u;
    rb = ((rb + ((rb >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
    uint32_t g = ((p >> 8) & 0xffu) * a + 0x80u;
    g = ((g + (g >> 8)) >> 8) & 0xffu;
    p = (p & 0xff000000u) | rb | (g << 8);
    std::memcpy(row + 4 * static_cast<ptrdiff_t>(x), &p, 4);
  }
}

// The decoded picture's pixels, uncleared (every byte is written). Apart
// from the decoders, whose setjmp frames hold no C++ objects.
[[gnu::noinline]] bool takePixels(PixelBuffer& pixels, size_t bytes) {
  // The block may still hold an earlier picture, so the decoder has to fill every row before the
  // pixels are used.
  pixels = PixelBuffer::make(bytes, false);
  return static_cast<bool>(pixels);
}

// ---- PNG decoding

struct PngDecode {
  // Borrowed from the caller of decodePNG, so it must stay valid until the decoding returns.
  std::span<const uint8_t> input;
  // Never passes input.size(), which is why the subtraction in pngRead cannot wrap.
  size_t position = 0;
  // Stays empty when libpng's structs cannot be created; decodePNG then falls back to "damaged
  // data".
  char message[200] = {};
  bool tooLarge = false;
  // Results, freed by the owner of the struct.
  PixelBuffer pixels;
  // Set only for interlaced images. It lives here and not in a local of runPngDecode so that
  // decodePNG can free it after a jump as well.
  png_bytep* rows = nullptr;
  int width = 0, height = 0;
  size_t stride = 0;
  bool opaque = false;
};

// A request is served whole or not at all: png_error does not return, so a short input neither
// copies bytes nor moves the position.
void pngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* st = static_cast<PngDecode*>(png_get_io_ptr(png));
  if (st->input.size() - st->position < length) png_error(png, "the data ends before the image does");
  std::memcpy(out, st->input.data() + st->position, length);
  st->position += length;
}

// libpng requires that this handler never returns. The text is copied before the jump because it
// may stand in a stack frame that the jump abandons; snprintf cuts it to the buffer.
void pngError(png_structp png, png_const_charp message) {
  auto* st = static_cast<PngDecode*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", message);
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

bool runPngDecode(PngDecode* st) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, pngError, pngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Every libpng error below lands here. Neither png nor info is changed between setjmp and such a
  // jump, so both still have defined values for the cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, st, pngRead);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // Checked before any pixel memory is requested. No libpng error is raised here, so the message
  // and the cleanup have to be done by hand.
  if (!acceptablePixelSize(w, h)) {
    st->tooLarge = true;
    std::snprintf(st->message, sizeof st->message, "a %ux%u image is larger than an image may be", w, h);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  int colorType = png_get_color_type(png, info);
  // Transparency can come from an alpha channel or from a tRNS chunk, which png_set_expand turns
  // into one. It is decided before png_read_update_info, which rewrites info to describe the
  // converted rows.
  bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
  // The transforms bring every colour type to four bytes per pixel: palettes and low bit depths
  // are expanded, 16-bit samples cut to 8, grey spread to three channels, red and blue swapped,
  // and a 255 byte added where there is no alpha.
  png_set_expand(png);
  png_set_strip_16(png);
  if (!(colorType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  if (!alpha) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Rows are written straight into the pixel buffer at this stride, so a longer row would run over
  // its end.
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(w) * 4) png_error(png, "unexpected row layout");
  st->width = static_cast<int>(w);
  st->height = static_cast<int>(h);
  st->stride = static_cast<size_t>(w) * 4;
  st->opaque = !alpha;
  // The buffer belongs to st, so after an error later on it is released by decodePNG's frame and
  // not in the setjmp branch.
  if (!takePixels(st->pixels, st->stride * h)) png_error(png, "out of memory");
  if (passes == 1) {
    // Row by row, premultiplied while the row is still in the cache.
    for (png_uint_32 y = 0; y < h; ++y) {
      png_bytep row = st->pixels.data() + y * st->stride;
      png_read_row(png, row, nullptr);
      if (alpha) premultiply(row, static_cast<int>(w));
    }
  } else {
    // Each interlace pass fills only some pixels of the picture, so all rows must stay reachable.
    // Premultiplying waits for the last pass, since doing it after each one would multiply earlier
    // pixels again.
    st->rows = new png_bytep[h];
    for (png_uint_32 y = 0; y < h; ++y) st->rows[y] = st->pixels.data() + y * st->stride;
    png_read_image(png, st->rows);
    if (alpha)
      for (png_uint_32 y = 0; y < h; ++y) premultiply(st->rows[y], static_cast<int>(w));
  }
  // Decoding stops after the last row without png_read_end, so chunks behind the image data are
  // not read.
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ---- JPEG decoding

struct JpegError {
  // Must stay the first member: jpegErrorExit casts the library's manager pointer back to the
  // whole struct.
  jpeg_error_mgr manager;
  jmp_buf jump;
};

struct JpegDecode {
  std::span<const uint8_t> input;
  // format_message needs room for at least JMSG_LENGTH_MAX characters.
  char message[JMSG_LENGTH_MAX + 40] = {};
  bool tooLarge = false;
  PixelBuffer pixels;
  int width = 0, height = 0;
  size_t stride = 0;
};

// Only jumps; the library has already stored the message code and its parameters in the manager,
// and runJpegDecode formats them after landing.
void jpegErrorExit(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  longjmp(err->jump, 1);
}

// Warnings are silent, except that data ending early (which the library
// would fill with grey) fails the decoding.
void jpegEmit(j_common_ptr info, int level) {
  // Negative levels are warnings, the others trace messages.
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) jpegErrorExit(info);
}

// Replaces the library's default, which prints to stderr.
void jpegOutput(j_common_ptr) {}

bool runJpegDecode(JpegDecode* st, jpeg_decompress_struct* cinfo, JpegError* err) {
  // The error manager has to be in place before jpeg_create_decompress, which can itself fail
  // through error_exit.
  cinfo->err = jpeg_std_error(&err->manager);
  err->manager.error_exit = jpegErrorExit;
  err->manager.emit_message = jpegEmit;
  err->manager.output_message = jpegOutput;
  if (setjmp(err->jump)) {
    (*cinfo->err->format_message)(reinterpret_cast<j_common_ptr>(cinfo), st->message);
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  // The library reads from this memory directly, so the input must outlive the decoding.
  jpeg_mem_src(cinfo, st->input.data(), static_cast<unsigned long>(st->input.size()));
  jpeg_read_header(cinfo, TRUE);
  if (!acceptablePixelSize(cinfo->image_width, cinfo->image_height)) {
    st->tooLarge = true;
    std::snprintf(st->message, sizeof st->message, "a %ux%u image is larger than an image may be", cinfo->image_width,
                  cinfo->image_height);
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  // libjpeg converts these two only to CMYK, so asking for BGRX would fail later with a less
  // helpful message.
  if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
    std::snprintf(st->message, sizeof st->message, "CMYK JPEG images are not supported");
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  // Set after jpeg_read_header, which chooses a default, and before jpeg_start_decompress, which
  // fixes the conversion. The fourth byte carries no alpha, so decodeJPEG reports the picture as
  // opaque.
  cinfo->out_color_space = JCS_EXT_BGRX;
  jpeg_start_decompress(cinfo);
  st->width = static_cast<int>(cinfo->output_width);
  st->height = static_cast<int>(cinfo->output_height);
  st->stride = static_cast<size_t>(st->width) * 4;
  if (!takePixels(st->pixels, st->stride * st->height)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  // jpeg_read_scanlines advances output_scanline itself, which both ends the loop and selects the
  // next row.
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = st->pixels.data() + cinfo->output_scanline * st->stride;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  // Reads on to the end-of-image marker, so data cut off behind the last row can still fail here
  // through jpegEmit.
  jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
  return true;
}

// ---- PNG encoding

struct PngEncode {
  std::vector<uint8_t> out;
  const uint8_t* pixels = nullptr;
  int width = 0, height = 0;
  size_t stride = 0;
  bool opaque = false;
  uint8_t* row = nullptr;  // one converted row
  bool failed = false;
};

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* st = static_cast<PngEncode*>(png_get_io_ptr(png));
  st->out.insert(st->out.end(), data, data + length);
}

void pngFlush(png_structp) {}

// The text is dropped, as encodePNG reports failure only by returning empty data.
void pngEncodeError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

bool runPngEncode(PngEncode* st) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, st, pngEncodeError, pngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, st, pngWrite, pngFlush);
  png_set_IHDR(png, info, st->width, st->height, 8, st->opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Must agree with the colour type given to png_set_IHDR: the opaque form leaves out the fourth
  // byte.
  int channels = st->opaque ? 3 : 4;
  for (int y = 0; y < st->height; ++y) {
    const uint8_t* src = st->pixels + y * st->stride;
    uint8_t* dst = st->row;
    for (int x = 0; x < st->width; ++x, src += 4, dst += channels) {
      unsigned a = st->opaque ? 255 : src[3];
      // Full alpha needs no division and zero alpha must not reach one; a fully transparent pixel
      // is written as all zeros.
      if (a == 255 || a == 0) {
        dst[0] = a ? src[2] : 0;
        dst[1] = a ? src[1] : 0;
        dst[2] = a ? src[0] : 0;
      } else {
        // Straight alpha from premultiplied, rounded.
        dst[0] = static_cast<uint8_t>(std::min(255u, (src[2] * 255u + a / 2) / a));
        // A value of 100 at alpha 128 gives (25500 + 64) / 128 = 199, so a trip through
        // premultiplied form can lose a step. The limit of 255 catches colours greater than their
        // alpha, which would not fit a byte.
        dst[1] = static_cast<uint8_t>(std::min(255u, (src[1] * 255u + a / 2) / a));
        dst[2] = static_cast<uint8_t>(std::min(255u, (src[0] * 255u + a / 2) / a));
      }
      if (!st->opaque) dst[3] = static_cast<uint8_t>(a);
    }
    png_write_row(png, st->row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

DecodedPixels decodePNG(std::span<const uint8_t> data) {
  // The header's size is checked before libpng reads on (it would read up to
  // the image data first).
  if (data.size() >= 24 && std::memcmp(data.data() + 12, "IHDR", 4) == 0) {
    auto be32 = [&](size_t at) {
      return uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 | data[at + 3];
    };
    uint32_t w = be32(16), h = be32(20);
    // A zero size is not called too large but left for libpng to reject.
    if (w > 0 && h > 0 && !acceptablePixelSize(w, h)) {
      DecodedPixels result;
      result.tooLarge = true;
      result.message = "The PNG image cannot be read: a " + std::to_string(w) + "x" + std::to_string(h) +
                       " image is larger than an image may be";
      return result;
    }
  }
  PngDecode st;
  st.input = data;
  bool ok = runPngDecode(&st);
  // Takes over the row table on success and failure alike; it is null unless the image was
  // interlaced.
  std::unique_ptr<png_bytep[]> rows(st.rows);
  DecodedPixels result;
  if (!ok) {
    result.tooLarge = st.tooLarge;
    result.message = std::string("The PNG image cannot be read: ") + (st.message[0] ? st.message : "damaged data");
    return result;
  }
  result.pixels = std::move(st.pixels);
  result.width = st.width;
  result.height = st.height;
  result.stride = st.stride;
  result.opaque = st.opaque;
  return result;
}

DecodedPixels decodeJPEG(std::span<const uint8_t> data) {
  JpegDecode st;
  st.input = data;
  // Both structs live in this frame because runJpegDecode changes them after its setjmp; locals
  // changed there would have indeterminate values after a jump.
  jpeg_decompress_struct cinfo;
  JpegError err;
  bool ok = runJpegDecode(&st, &cinfo, &err);
  DecodedPixels result;
  if (!ok) {
    result.tooLarge = st.tooLarge;
    result.message = std::string("The JPEG image cannot be read: ") + (st.message[0] ? st.message : "damaged data");
    return result;
  }
  result.pixels = std::move(st.pixels);
  result.width = st.width;
  result.height = st.height;
  result.stride = st.stride;
  result.opaque = true;
  return result;
}

Data encodePNG(const uint8_t* pixels, int width, int height, size_t stride, bool opaque) {
  PngEncode st;
  st.pixels = pixels;
  st.width = width;
  st.height = height;
  st.stride = stride;
  st.opaque = opaque;
  std::unique_ptr<uint8_t[]> row(new uint8_t[static_cast<size_t>(width) * 4]);
  st.row = row.get();
  // A starting capacity only, for example 6024 bytes for 100 by 100 pixels; pngWrite grows the
  // vector when needed.
  st.out.reserve(static_cast<size_t>(width) * height / 2 + 1024);
  if (!pixels || width <= 0 || height <= 0 || !runPngEncode(&st)) return Data();
  return Data(std::move(st.out));
}

}  // namespace platform::graphics_internal
