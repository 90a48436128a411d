/* The Arrow C data interface and C stream interface: the ABI-stable structs
 * through which ADBC drivers and their callers hand over schemas, arrays and
 * streams of arrays. The layout is fixed by the public interface description;
 * any producer or consumer that follows it interoperates with this one.
 *
 * Ownership: whoever holds a struct with a non-null `release` owns it and must
 * call `release` exactly once (which sets `release` to NULL). Moving a struct
 * is a bitwise copy followed by marking the source released. */
#ifndef CORVANE_ARROW_C_ABI_H
#define CORVANE_ARROW_C_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif /* ARROW_C_DATA_INTERFACE */

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  /* 0 on success, an errno value on failure. */
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  /* 0 on success; end of stream is a released `out`. */
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  /* Valid until the next call on the stream; may be NULL. */
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif /* ARROW_C_STREAM_INTERFACE */

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_ARROW_C_ABI_H */
