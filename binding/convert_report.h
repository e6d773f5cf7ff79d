/* Diagnostics of the value converters: each refusal is a short fixed text
 * written to standard output, where the application's developers look for
 * the binding's messages. A sink may take the texts instead (the tests
 * read them back); converters run on the loop thread only, so the sink is
 * set there and needs no lock. */
#ifndef __CONVERT_REPORT_H__
#define __CONVERT_REPORT_H__

#include <pj/types.h>

/* Receives one message as written, line break included when it has one. */
typedef void (*convert_report_sink)(const char *text, pj_size_t len, void *user);

/* NULL puts standard output back. */
void convert_report_set_sink(convert_report_sink sink, void *user);

/* A message, then a line break. */
void convert_report_line(const char *text);
/* A message followed by a decimal number, then a line break. */
void convert_report_num(const char *text, long long number);
/* A message followed by a text, then a line break. */
void convert_report_text(const char *text, const char *tail);
/* A message without a line break. */
void convert_report_bare(const char *text);
/* A message, a decimal number, a second text and a second number. */
void convert_report_num2(const char *text, long long first, const char *middle,
                         long long second);

#endif /* __CONVERT_REPORT_H__ */
