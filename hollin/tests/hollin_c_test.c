/* The library's C contract, seen from a C program: handles, refusals, the answer for kinds it does not read,
 * and threads that parse one PDF at the same time. Takes the PDF's path as its argument. */
#include <hollin_sys/hollin_api.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Creates one isolate, tries handles and arguments that must be refused, then takes a reference
   answer on the main thread and compares the answers of eight threads with it byte for byte. The
   isolate, the PDF's bytes and the reference are shared by the whole program and are set before
   the threads start. A failed check adds to a count and lets the run go on. That count gives exit
   status 0 or 1, while a wrong argument count or an unreadable file ends the run with 2. */
static int failures = 0;

/* The do/while wrapper makes the macro one statement, so it can stand unbraced as the body of a
   for loop. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

static hollin_isolate* isolate;
static unsigned char* pdf;
static long pdf_len;
static char* expected;

/* Goes through uintptr_t so that the pointer becomes an integer of its own width before it is
   turned into the signed 64-bit value that parse_file takes. */
static int64_t address(const void* p) {
    return (int64_t)(uintptr_t)p;
}

/* Returns a heap copy that the joining thread frees, or NULL when attaching or parsing failed. The
   copy is made before the detach, so the result does not depend on the answer outliving this
   thread's handle. */
static void* parse_in_thread(void* arg) {
    (void)arg;
    hollin_isolate_thread* thread = NULL;
    char* copy = NULL;
    if (graal_attach_thread(isolate, &thread) != 0)
        return NULL;
    const char* answer = parse_file(thread, address(pdf), (int32_t)pdf_len, "Pdf");
    if (answer)
        copy = strdup(answer);
    graal_detach_thread(thread);
    return copy;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: hollin_c_test FILE.pdf\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    fseek(f, 0, SEEK_END);
    pdf_len = ftell(f);
    fseek(f, 0, SEEK_SET);
    pdf = malloc((size_t)pdf_len);
    if (!pdf || fread(pdf, 1, (size_t)pdf_len, f) != (size_t)pdf_len)
        return 2;
    fclose(f);

    hollin_create_isolate_params params;
    memset(&params, 0, sizeof params);
    params.version = HOLLIN_ISOLATE_PARAMS_VERSION;
    hollin_isolate_thread* creator = NULL;
    CHECK(graal_create_isolate(&params, &isolate, &creator) == 0);
    CHECK(isolate != NULL && creator != NULL);

    hollin_isolate_thread* stranger = NULL;
    /* A non-null pointer to something other than an isolate must be refused with an error code. */
    CHECK(graal_attach_thread((hollin_isolate*)&params, &stranger) != 0);

    /* The creator's handle works until it is detached. */
    CHECK(parse_file(creator, address(pdf), (int32_t)pdf_len, "Pdf") != NULL);
    CHECK(graal_detach_thread(creator) == 0);
    /* The stale handle is still a non-null pointer, so both calls have to recognise it as
       detached: parsing gives NULL and a second detach gives an error code. */
    CHECK(parse_file(creator, address(pdf), (int32_t)pdf_len, "Pdf") == NULL);
    CHECK(graal_detach_thread(creator) != 0);

    hollin_isolate_thread* main_thread = NULL;
    CHECK(graal_attach_thread(isolate, &main_thread) == 0);
    static const char junk[] = "this is not a PDF at all";
    /* The size counts the terminating zero, so 25 bytes are passed for 24 characters. */
    CHECK(parse_file(main_thread, address(junk), (int32_t)sizeof junk, "Pdf") == NULL);
    CHECK(parse_file(main_thread, address(pdf), -1, "Pdf") == NULL);
    /* Kind names are case-sensitive: "Pdf" is read, "pdf" is not. */
    CHECK(parse_file(main_thread, address(pdf), (int32_t)pdf_len, "pdf") == NULL);
    CHECK(parse_file(main_thread, address(pdf), (int32_t)pdf_len, "Odt") == NULL);

    const char* docx = parse_file(main_thread, address(junk), (int32_t)sizeof junk, "Docx");
    CHECK(docx != NULL);
    if (docx) {
        const char* head = "{\"docId\":\"";
        const char* tail = "\",\"docType\":\"docx\",\"autoNumbering\":false,\"paragraphs\":[]}";
        CHECK(strncmp(docx, head, strlen(head)) == 0);
        /* Exactly 16 characters of docId stand between head and tail. Their value is left open,
           and the tail is compared from offset 10 + 16 = 26. */
        CHECK(strlen(docx) == strlen(head) + 16 + strlen(tail));
        CHECK(strcmp(docx + strlen(head) + 16, tail) == 0);
    }
    const char* image = parse_file(main_thread, address(junk), (int32_t)sizeof junk, "Image");
    CHECK(image != NULL && strstr(image, "\"docType\":\"image\"") != NULL);

    const char* answer = parse_file(main_thread, address(pdf), (int32_t)pdf_len, "Pdf");
    CHECK(answer != NULL);
    /* Kept as a private copy, so later calls into the library cannot change what the threads are
       measured against. */
    expected = answer ? strdup(answer) : NULL;
    CHECK(expected != NULL && strstr(expected, "\"docType\":\"pdf\"") != NULL);
    CHECK(expected != NULL && strstr(expected, "\"type\":\"paragraph\"") != NULL);

    pthread_t threads[8];
    for (int i = 0; i < 8; ++i)
        CHECK(pthread_create(&threads[i], NULL, parse_in_thread, NULL) == 0);
    /* All threads are joined before the PDF's buffer is freed, because each of them parses from
       it. */
    for (int i = 0; i < 8; ++i) {
        void* result = NULL;
        pthread_join(threads[i], &result);
        /* A thread that could not attach or parse returns NULL, which counts as a failure here;
           free accepts that NULL. */
        CHECK(result != NULL && expected != NULL && strcmp((const char*)result, expected) == 0);
        free(result);
    }
    CHECK(graal_detach_thread(main_thread) == 0);
    free(expected);
    free(pdf);
    if (failures == 0)
        printf("all checks passed\n");
    return failures == 0 ? 0 : 1;
}
