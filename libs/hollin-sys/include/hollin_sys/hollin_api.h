/* The four entry points of the document parser library libhollin, shared by the bridge that loads it and by
 * our own build of the library. Handles are opaque to callers. */
#ifndef HOLLIN_SYS_HOLLIN_API_H
#define HOLLIN_SYS_HOLLIN_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hollin_isolate hollin_isolate;
typedef struct hollin_isolate_thread hollin_isolate_thread;

/* Parameters of the isolate. Callers set `version` (4) and leave the rest zero. */
typedef struct hollin_create_isolate_params {
    int version;
    uint64_t reserved_address_space_size;
    const char* auxiliary_image_path;
    uint64_t auxiliary_image_reserved_space_size;
    int reserved_1;
    char** reserved_2;
    int pkey;
    char reserved_3;
    char reserved_4;
    char reserved_5;
} hollin_create_isolate_params;

#define HOLLIN_ISOLATE_PARAMS_VERSION 4

/* Creates the isolate and attaches the calling thread to it. 0 on success. */
int graal_create_isolate(hollin_create_isolate_params* params, hollin_isolate** isolate,
                         hollin_isolate_thread** thread);
/* Attaches the calling thread to `isolate`. 0 on success. */
int graal_attach_thread(hollin_isolate* isolate, hollin_isolate_thread** thread);
/* Ends an attachment. 0 on success. */
int graal_detach_thread(hollin_isolate_thread* thread);
/* Parses `length` bytes at address `data` as a document of `file_type` ("Pdf", "Docx", "Doc", "Image").
 * Returns a NUL-terminated JSON text owned by the library and valid until the calling thread's next call,
 * or NULL. */
char* parse_file(hollin_isolate_thread* thread, int64_t data, int32_t length, const char* file_type);
/* Why the thread's last parse_file answered NULL ("password required", "damaged PDF: ..."), valid until the
 * thread's next call; NULL when that call succeeded or gave no reason. Optional: callers look it up and
 * do without it when a build of the library lacks it. */
const char* hollin_last_error(hollin_isolate_thread* thread);

#ifdef __cplusplus
}
#endif

#endif
