#ifndef QUARLIN_EXPORT_H
#define QUARLIN_EXPORT_H

/* Marks what the shared library exports: it is built with hidden visibility, so everything not
   marked stays inside it. For C and C++ alike. */
#if defined(__GNUC__)
#define QUARLIN_API __attribute__((visibility("default")))
#else
#define QUARLIN_API
#endif

#endif
