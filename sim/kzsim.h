/* kzsim.h - control of the simulated touch device from inside a process
 * that has libkzsim loaded (linked in, or preloaded).
 *
 * The same settings as the KZSIM_ environment variables (see README.md)
 * can be applied here, by their variable names. Single-threaded use.
 */
#ifndef KZSIM_H
#define KZSIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the transcript, the call counters and every setting: the
 * controller is back to its defaults, no fault is armed, nothing has been
 * started, and descriptors still open on the device are closed. Output
 * files named earlier (KZSIM_TRANSCRIPT, KZSIM_SUMMARY) are let go. */
void kzsim_reset(void);

/* Applies one setting, e.g. kzsim_set("KZSIM_STATUS", "5,0"). Result 0, or
 * -1 for an unknown name or a bad value (nothing changed). */
int kzsim_set(const char* name, const char* value);

/* The transcript so far, one event per line, and its readable summary.
 * The text stays valid until the next call into the library. */
const char* kzsim_transcript(void);
const char* kzsim_summary(void);

/* Number of events (transcript lines) so far, and the buffer address that
 * event `index` used (the bytes of a write or read, the argument of a
 * request that takes an address), or null. */
size_t kzsim_event_count(void);
const void* kzsim_event_buffer(size_t index);

/* The hash shown for long transfers ("#" and 16 hex digits). */
uint64_t kzsim_hash(const void* bytes, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* KZSIM_H */
