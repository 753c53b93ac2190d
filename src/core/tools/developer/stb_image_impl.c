/* The stb image decoder and PNG writer, compiled once for the whole program.
 * Only the formats read_image accepts are built in. Third-party code: the
 * build compiles this file without warnings. */

#include <stdlib.h>

/* Zeroed allocations: a malformed file can make the decoder read state it
 * never filled (a JPEG scan naming tables no segment defined, which
 * image_codec.cpp refuses up front in the ordinary shape). Zeroed, such
 * state decodes as a flat picture instead of handing heap memory to the
 * model. Blocks only grow by realloc where the decoder writes before it
 * reads. */
#define STBI_MALLOC(size) calloc(1, (size))
#define STBI_REALLOC(block, size) realloc((block), (size))
#define STBI_FREE(block) free(block)

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#include <stb_image.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>
