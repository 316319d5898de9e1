// kz_touch.c - stand-in for the touch driver and the controller behind it,
// for the emulated test machine only (never shipped).
//
// /dev/kz-touch has the driver's contract as kz-touchd uses it: a write of
// n bytes is one SPI transfer, the read of n bytes that follows returns its
// read-back, and six requests of type 'h'. The controller behind it behaves
// like the simulated device in sim/ (see sim/README.md): it answers a
// command frame one exchange late, its identity, statuses and faults are
// set per attempt by module parameters named after the simulated device's
// settings, and everything asked of it is written to a transcript in the
// simulated device's text format, read from /dev/kz-touch-transcript.
//
// The kernel cannot see the caller's pauses: the transcript has no pause
// lines and no end line. Descriptor numbers are those of the caller's
// table at the time of the open.
#include <linux/errno.h>
#include <linux/fdtable.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

// These must equal the TOUCH_IOC_ values asserted in touchd/touch_device.h: kz_ioctl compares the
// whole number and answers ENOTTY to one it does not list.
#define KZ_SET_CS 0x40046801u
#define KZ_RESET 0x6802u
#define KZ_START 0x6803u
#define KZ_ENABLE_IRQ 0x6804u
#define KZ_WAIT_BOOT_IRQ 0x40046805u
#define KZ_SET_DEVICE_INFO 0x40106806u

#define KZ_FULL_BYTES 32  // longer transfers show their hash and first 16 bytes
#define KZ_SHOWN_BYTES 16
#define KZ_MAX_ATTEMPT_VALUES 16
// The long read asks for its count in one frame byte, so 255 is the most it can fetch.
#define KZ_MAX_IDENTITY 255
#define KZ_MAX_FAULTS 16
// The longest answer, to a long read of 255 bytes: 3 header bytes, the identity bytes and a 2-byte
// sum. It sizes both kz_pending and kz_readback.
#define KZ_MAX_ANSWER (255 + 5)
// A short answer is 16 bytes: 3 of header and 2 of sum leave 11 for the identity.
#define KZ_MAX_SHORT_IDENTITY 11
// The longest write or read taken: far above the daemon's 16 KiB chunks,
// and a bound on what a caller can make the kernel allocate.
#define KZ_MAX_TRANSFER (1024 * 1024)

static char *identity = "4B 5A 2D 54 4F 55 43 48 34 92 02 00 A0 0F 80 0B";
module_param(identity, charp, 0444);
MODULE_PARM_DESC(identity, "identity bytes in hexadecimal pairs, per attempt apart by ';'");
static char *identity_length = "";
module_param(identity_length, charp, 0444);
MODULE_PARM_DESC(identity_length, "identity length the query reports, per attempt: 16 or 5,5,16");
static char *status = "0";
module_param(status, charp, 0444);
MODULE_PARM_DESC(status, "status byte the query reports, per attempt: 0 or 3,3,0");
static char *fail = "";
module_param(fail, charp, 0444);
MODULE_PARM_DESC(fail, "faults OP:N[+][:MODE], comma-separated, as the simulated device takes them");
static unsigned int transcript_kib = 8192;
module_param(transcript_kib, uint, 0444);
MODULE_PARM_DESC(transcript_kib, "room for the transcript, in KiB");

// One armed fault. `nth` counts calls from 1 and `error` is a positive errno, negated where it is
// returned. With `short_result`, `error` is not used: a transfer moves one byte less and a request
// returns 1.
struct kz_fault {
	const char *operation;
	unsigned int nth;
	bool onward;
	bool short_result;
	int error;
};

struct kz_identity {
	u8 bytes[KZ_MAX_IDENTITY];
	unsigned int length;
};

// The index here is also the index into kz_calls, so both keep the same order and size.
static const char *const kz_operations[] = {
	"open",	 "write",      "read",		"SET_CS",	  "RESET",
	"START", "ENABLE_IRQ", "WAIT_BOOT_IRQ", "SET_DEVICE_INFO",
};
#define KZ_OPERATIONS ARRAY_SIZE(kz_operations)

// Serves both ways: kz_parse_fault reads these names in the `fail` setting, and kz_add_result
// prints them. An errno not listed can still be given, and is shown, as a number.
static const struct {
	int error;
	const char *name;
} kz_errno_names[] = {
	{ EPERM, "EPERM" },   { ENOENT, "ENOENT" },	  { EINTR, "EINTR" },	{ EIO, "EIO" },
	{ ENXIO, "ENXIO" },   { EBADF, "EBADF" },	  { EAGAIN, "EAGAIN" }, { ENOMEM, "ENOMEM" },
	{ EACCES, "EACCES" }, { EFAULT, "EFAULT" },	  { EBUSY, "EBUSY" },	{ ENODEV, "ENODEV" },
	{ EINVAL, "EINVAL" }, { EMFILE, "EMFILE" },	  { ENOTTY, "ENOTTY" }, { EPROTO, "EPROTO" },
	{ ENOSPC, "ENOSPC" }, { ETIMEDOUT, "ETIMEDOUT" }, { EPIPE, "EPIPE" },
};

static const struct {
	unsigned int number;
	const char *name;
	// The argument is the value itself and is printed in the transcript as a number.
	bool by_value;
} kz_requests[] = {
	{ KZ_SET_CS, "SET_CS", true },		 { KZ_RESET, "RESET", false },
	{ KZ_START, "START", false },		 { KZ_ENABLE_IRQ, "ENABLE_IRQ", false },
	{ KZ_WAIT_BOOT_IRQ, "WAIT_BOOT_IRQ", true }, { KZ_SET_DEVICE_INFO, "SET_DEVICE_INFO", false },
};

// Settings, parsed once at load.
static struct kz_identity kz_identities[KZ_MAX_ATTEMPT_VALUES];
// At least 1 once parsed, which the `count - 1` in kz_attempt_identity needs.
static unsigned int kz_identity_count;
static unsigned int kz_lengths[KZ_MAX_ATTEMPT_VALUES];
static unsigned int kz_length_count;
static unsigned int kz_statuses[KZ_MAX_ATTEMPT_VALUES];
static unsigned int kz_status_count;
static struct kz_fault kz_faults[KZ_MAX_FAULTS];
static unsigned int kz_fault_count;

// State of the driver and the controller, under kz_lock.
static DEFINE_MUTEX(kz_lock);
static u8 kz_pending[KZ_MAX_ANSWER];  // answer the next selected transfer reads back
// 0 when no answer is queued; the next selected transfer then reads back zeros.
static size_t kz_pending_length;
static u8 kz_readback[KZ_MAX_ANSWER];  // head of the last transfer's read-back
// The last transfer's read-back is kz_readback_length bytes long: the first kz_readback_head come
// from kz_readback, the rest are kz_readback_fill. Long transfers thus need no buffer of their own
// size.
static size_t kz_readback_head;
static size_t kz_readback_length;
static u8 kz_readback_fill;
// Set by a transfer, cleared when its read-back is read, when a read fails by an injected error,
// or by a reset.
static bool kz_readback_waiting;
static bool kz_cs;
static bool kz_irq_enabled;
static unsigned int kz_attempt;  // successful opens so far
static unsigned int kz_calls[KZ_OPERATIONS];

static char *kz_text;  // the transcript
static size_t kz_text_length;
static size_t kz_text_room;
static bool kz_text_full;

// Transcript

static void kz_append(const char *text, size_t length)
{
	static const char full[] = "! transcript full\n";

	if (kz_text_full)
		return;
	// Each append leaves room for the closing marker, so the marker itself always fits. It is 18
	// characters and a NUL: with 1024 bytes of room, text is taken up to 1005 bytes. After the
	// marker nothing more is added, so the transcript never has a gap in the middle.
	if (kz_text_length + length + sizeof(full) > kz_text_room) {
		memcpy(kz_text + kz_text_length, full, sizeof(full) - 1);
		kz_text_length += sizeof(full) - 1;
		kz_text_full = true;
		return;
	}
	memcpy(kz_text + kz_text_length, text, length);
	kz_text_length += length;
}

// Lines are built in `line` (an event's line stays below this size).
#define KZ_LINE 256
struct kz_line {
	char text[KZ_LINE];
	size_t length;
};

static __printf(2, 3) void kz_add(struct kz_line *line, const char *format, ...)
{
	va_list ap;
	int n;

	va_start(ap, format);
	n = vsnprintf(line->text + line->length, KZ_LINE - line->length, format, ap);
	va_end(ap);
	// vsnprintf returns the length the text would have had, not what it stored. Clamping keeps
	// `length` inside the buffer: 250 characters plus 20 more gives 255, and the next call still
	// has a valid place and size.
	if (n > 0)
		line->length = min_t(size_t, line->length + n, KZ_LINE - 1);
}

static void kz_emit(struct kz_line *line)
{
	kz_add(line, "\n");
	kz_append(line->text, line->length);
}

static void kz_note(const char *text)
{
	struct kz_line line = { .length = 0 };

	kz_add(&line, "! %s", text);
	kz_emit(&line);
}

// `error` is positive and is read only when `result` is negative, so callers pass 0 with a
// success.
static void kz_add_result(struct kz_line *line, long result, int error, bool injected)
{
	unsigned int i;

	kz_add(line, " = %ld", result);
	if (result < 0) {
		for (i = 0; i < ARRAY_SIZE(kz_errno_names); i++)
			if (kz_errno_names[i].error == error)
				break;
		if (i < ARRAY_SIZE(kz_errno_names))
			kz_add(line, " %s", kz_errno_names[i].name);
		else
			kz_add(line, " %d", error);
	}
	if (injected)
		kz_add(line, " injected");
}

static u64 kz_mix(u64 h)
{
	h ^= h >> 32;
	h *= 0xD6E8FEB86659FD93ull;
	h ^= h >> 32;
	return h;
}

// The simulated device's hash of a long transfer (sim/transcript.cpp).
static u64 kz_hash(const u8 *bytes, size_t length)
{
	u64 lane[4] = { 0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
			0x27D4EB2F165667C5ull };
	size_t at = 0;
	u64 h, w;
	int i;

	// Each round feeds four 8-byte words to four lanes, read in the CPU's byte order; memcpy
	// spares `bytes` any alignment rule. Of 40 bytes, 32 go in here and the last 8 one by one
	// below.
	for (; at + 32 <= length; at += 32) {
		for (i = 0; i < 4; i++) {
			memcpy(&w, bytes + at + 8 * i, sizeof(w));
			lane[i] = (lane[i] ^ w) * 0x100000001B3ull;
			lane[i] ^= lane[i] >> 29;
		}
	}
	h = length;
	for (i = 0; i < 4; i++)
		h = kz_mix(h ^ lane[i]);
	for (; at < length; at++)
		h = (h ^ bytes[at]) * 0x100000001B3ull;
	return kz_mix(h);
}

// " #HASH B0 B1 ... ..." for `length` bytes; `hash` false leaves a long
// transfer without its hash.
static void kz_add_bytes(struct kz_line *line, const u8 *bytes, size_t length, bool hash)
{
	// 32 bytes are shown whole; 33 are shown as the first 16 and "...", after the hash if it is
	// asked for.
	const bool truncated = length > KZ_FULL_BYTES;
	const size_t shown = truncated ? KZ_SHOWN_BYTES : length;
	size_t i;

	if (truncated && hash)
		kz_add(line, " #%016llx", kz_hash(bytes, length));
	for (i = 0; i < shown; i++)
		kz_add(line, " %02X", bytes[i]);
	if (truncated)
		kz_add(line, " ...");
}

// Settings

static int kz_hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Fills kz_identities, one entry for each part between semicolons: "4B 5A;01" gives lengths 2 and
// 1. `high` holds the first digit of a pair, or -1 between pairs. Separators are skipped even
// inside a pair, and an empty part is an identity of length 0.
static int kz_parse_identities(const char *text)
{
	struct kz_identity *id = &kz_identities[0];
	int high = -1;

	kz_identity_count = 1;
	id->length = 0;
	for (; *text; text++) {
		int digit;

		if (*text == ' ' || *text == '\t' || *text == ':' || *text == ',')
			continue;
		if (*text == ';') {
			// A part may not end on half a byte, and a 17th identity has no place in the table.
			if (high >= 0 || kz_identity_count == KZ_MAX_ATTEMPT_VALUES)
				return -EINVAL;
			id = &kz_identities[kz_identity_count++];
			id->length = 0;
			continue;
		}
		digit = kz_hex_digit(*text);
		if (digit < 0)
			return -EINVAL;
		if (high < 0) {
			high = digit;
		} else {
			if (id->length == KZ_MAX_IDENTITY)
				return -EINVAL;
			id->bytes[id->length++] = (u8)(high << 4 | digit);
			high = -1;
		}
	}
	// A digit left over at the end means an odd number of digits.
	return high >= 0 ? -EINVAL : 0;
}

// "3,3,0" into `values`; an empty text is an empty list.
static int kz_parse_numbers(const char *text, unsigned int *values, unsigned int *count,
			    unsigned int max)
{
	char *copy, *cursor, *part;
	int ret = 0;

	*count = 0;
	if (!*text)
		return 0;
	// strsep writes NULs into the text it splits; the copy keeps the parameter, which stays
	// readable after load, whole.
	copy = kstrdup(text, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	cursor = copy;
	while ((part = strsep(&cursor, ",")) != NULL) {
		unsigned int v;

		part = strim(part);
		// Base 0 takes decimal, 0x hexadecimal and 0 octal. An empty part, as in "3,,0", is no
		// number and fails the list.
		if (*count == KZ_MAX_ATTEMPT_VALUES || kstrtouint(part, 0, &v) || v > max) {
			ret = -EINVAL;
			break;
		}
		values[(*count)++] = v;
	}
	kfree(copy);
	return ret;
}

// Takes the name in either form and any case: "touch_ioc_reset" and "RESET" both give "RESET". The
// bare prefix is not cut, so it matches nothing.
static const char *kz_operation(const char *text)
{
	unsigned int i;

	if (strncasecmp(text, "TOUCH_IOC_", 10) == 0 && text[10])
		text += 10;
	for (i = 0; i < KZ_OPERATIONS; i++)
		if (strcasecmp(text, kz_operations[i]) == 0)
			return kz_operations[i];
	return NULL;
}

// OP:N[+][:MODE], MODE = short | errno name | errno number.
static int kz_parse_fault(char *text, struct kz_fault *fault)
{
	// strsep sets `text` to NULL after the last part, so the checks for NULL tell a missing part
	// from an empty one. "write:3+:EBUSY" becomes operation write, nth 3, onward, error EBUSY. The
	// text is changed in place, so it must be the caller's own copy.
	char *op = strim(strsep(&text, ":"));
	char *nth = text ? strim(strsep(&text, ":")) : NULL;
	char *mode = text ? strim(text) : NULL;
	size_t n;
	unsigned int i;

	if (!nth || (mode && strchr(mode, ':')))
		return -EINVAL;
	fault->operation = kz_operation(op);
	if (!fault->operation)
		return -EINVAL;
	n = strlen(nth);
	fault->onward = n && nth[n - 1] == '+';
	if (fault->onward)
		nth[n - 1] = '\0';
	// The "+" must be gone by now, as kstrtouint refuses trailing characters. Calls count from 1,
	// so 0 could never match.
	if (kstrtouint(nth, 10, &fault->nth) || fault->nth == 0)
		return -EINVAL;
	// A fault without a mode fails with EIO.
	fault->error = EIO;
	fault->short_result = false;
	if (!mode)
		return 0;
	if (strcmp(mode, "short") == 0) {
		// An open moves no bytes that could be cut short.
		if (strcmp(fault->operation, "open") == 0)
			return -EINVAL;
		fault->short_result = true;
		return 0;
	}
	for (i = 0; i < ARRAY_SIZE(kz_errno_names); i++) {
		if (strcmp(mode, kz_errno_names[i].name) == 0) {
			fault->error = kz_errno_names[i].error;
			return 0;
		}
	}
	// Only positive numbers: the error is negated on its way to the caller, and 0 would read as
	// success.
	if (kstrtoint(mode, 10, &fault->error) || fault->error <= 0)
		return -EINVAL;
	return 0;
}

static int kz_parse_faults(const char *text)
{
	char *copy, *cursor, *part;
	int ret = 0;

	kz_fault_count = 0;
	copy = kstrdup(text, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	// A blank setting means no faults. Without this check strsep would give one empty part, which
	// kz_parse_fault refuses.
	if (!*strim(copy))
		goto out;
	cursor = copy;
	while ((part = strsep(&cursor, ",")) != NULL) {
		if (kz_fault_count == KZ_MAX_FAULTS) {
			ret = -EINVAL;
			break;
		}
		ret = kz_parse_fault(part, &kz_faults[kz_fault_count++]);
		if (ret)
			break;
	}
out:
	kfree(copy);
	return ret;
}

// Counts one call of `operation`; the fault armed for it, if any.
static const struct kz_fault *kz_next_call(const char *operation)
{
	unsigned int i, call = 0;

	for (i = 0; i < KZ_OPERATIONS; i++)
		if (kz_operations[i] == operation)
			call = ++kz_calls[i];
	// When several faults fit the same call, the earliest in the list is taken.
	for (i = 0; i < kz_fault_count; i++) {
		const struct kz_fault *f = &kz_faults[i];

		if (f->operation == operation && (call == f->nth || (f->onward && call > f->nth)))
			return f;
	}
	return NULL;
}

// The value for the current attempt; the last one serves all later attempts. With "3,3,0",
// attempts 1 and 2 give 3, attempt 3 gives 0 and so does attempt 7. An empty list gives
// `fallback`.
static unsigned int kz_per_attempt(const unsigned int *values, unsigned int count,
				   unsigned int fallback)
{
	unsigned int index = kz_attempt == 0 ? 0 : kz_attempt - 1;

	if (!count)
		return fallback;
	return values[index < count ? index : count - 1];
}

static const struct kz_identity *kz_attempt_identity(void)
{
	unsigned int index = kz_attempt == 0 ? 0 : kz_attempt - 1;

	return &kz_identities[index < kz_identity_count ? index : kz_identity_count - 1];
}

// Past the identity's end the controller reads as zeros: a long read of 20 bytes from a 16-byte
// identity ends in four of them.
static u8 kz_identity_byte(size_t index)
{
	const struct kz_identity *id = kz_attempt_identity();

	return index < id->length ? id->bytes[index] : 0;
}

// Controller

static bool kz_is_frame_opcode(u8 op)
{
	return op == 0xEE || op == 0xE3 || op == 0xE6 || op == 0xE7 || op == 0xE1 || op == 0xE4;
}

// Bytes 14 and 15 hold the sum of the first 14, low byte first. E3 D9 followed by twelve zeros
// sums to 0x01BC, so the frame ends in BC 01.
static bool kz_frame_checksum_ok(const u8 *frame)
{
	unsigned int sum = 0, i;

	for (i = 0; i < 14; i++)
		sum += frame[i];
	return frame[14] == (u8)sum && frame[15] == (u8)(sum >> 8);
}

// Writes the sum of the first `at` bytes just behind them, low byte first. It must come last, once
// those bytes are final, and needs two bytes of room at `at`.
static void kz_put_sum(u8 *answer, size_t at)
{
	unsigned int sum = 0;
	size_t i;

	for (i = 0; i < at; i++)
		sum += answer[i];
	answer[at] = (u8)sum;
	answer[at + 1] = (u8)(sum >> 8);
}

// What the controller sends back in the next selected transfer.
static void kz_answer_frame(const u8 *frame)
{
	u8 *answer = kz_pending;
	size_t i;

	// The common shape is 16 bytes: the opcode and item echoed, a payload from byte 2, and the sum
	// in bytes 14 and 15. Only the long read replaces it.
	memset(answer, 0, 16);
	kz_pending_length = 16;
	answer[0] = frame[0];
	answer[1] = frame[1];
	switch (frame[0]) {
	case 0xE3: {  // query
		unsigned int length;

		if (frame[1] != 0xD9) {
			answer[2] = 1;  // unknown item
			break;
		}
		// The reported length is a setting of its own and need not match the identity's real one;
		// without the setting the real one is reported.
		length = min_t(unsigned int,
			       kz_per_attempt(kz_lengths, kz_length_count, kz_attempt_identity()->length),
			       65535);
		answer[2] = (u8)kz_per_attempt(kz_statuses, kz_status_count, 0);
		answer[3] = (u8)length;
		answer[4] = (u8)(length >> 8);
		break;
	}
	case 0xE6: {  // short identity read
		size_t length = min_t(size_t,
				      kz_per_attempt(kz_lengths, kz_length_count,
						     kz_attempt_identity()->length),
				      KZ_MAX_SHORT_IDENTITY);

		answer[2] = (u8)length;
		for (i = 0; i < length; i++)
			answer[3 + i] = kz_identity_byte(i);
		break;
	}
	case 0xE7: {  // long identity read
		// The answer's size follows the count asked for: 16 bytes make an answer of 21, with the
		// sum at byte 19. The count is one byte, so at most 260 bytes of kz_pending are used.
		size_t n = frame[3];

		memset(answer, 0, n + 5);
		kz_pending_length = n + 5;
		answer[0] = frame[0];
		answer[1] = frame[1];
		answer[2] = (u8)n;
		for (i = 0; i < n; i++)
			answer[3 + i] = kz_identity_byte(i);
		kz_put_sum(answer, n + 3);
		return;
	}
	case 0xEE:  // prelude
	case 0xE1:  // fetch
		answer[0] = 0;
		answer[1] = 0;
		break;
	case 0xE4:  // register write: accepted
		answer[2] = 0;
		break;
	default:
		break;
	}
	kz_put_sum(answer, 14);
}

// One SPI transfer under kz_lock: what goes out as its read-back was queued by an earlier frame,
// and the frame in `bytes` only queues an answer for the next one. A query's answer therefore
// shows up in the read-back of the transfer after it.
static void kz_controller_transfer(const u8 *bytes, size_t length)
{
	char text[96];

	if (kz_readback_waiting) {
		snprintf(text, sizeof(text), "transfer of %zu bytes before the read-back of %zu bytes was read",
			 length, kz_readback_length);
		kz_note(text);
	}
	kz_readback_waiting = true;
	kz_readback_length = length;
	kz_readback_head = 0;
	// Not selected, the controller neither hears the bytes nor answers: the read-back is all FF,
	// and a queued answer stays for the next selected transfer.
	if (!kz_cs) {
		kz_readback_fill = 0xFF;
		return;
	}
	kz_readback_fill = 0x00;
	// The queued answer is copied out before kz_answer_frame overwrites kz_pending. It is used up
	// even by a shorter transfer, whose missing tail is lost; a longer one reads zeros after it.
	kz_readback_head = min(length, kz_pending_length);
	memcpy(kz_readback, kz_pending, kz_readback_head);
	kz_pending_length = 0;
	// Other transfers, such as download chunks, are swallowed and queue nothing, so the next
	// read-back is zeros.
	if (length != 16 || !kz_is_frame_opcode(bytes[0]))
		return;
	if (!kz_frame_checksum_ok(bytes)) {
		snprintf(text, sizeof(text), "frame %02X %02X with a bad checksum", bytes[0], bytes[1]);
		kz_note(text);
		// A bad frame is not obeyed; its answer is 16 bytes of FF, whose own sum does not add up.
		memset(kz_pending, 0xFF, 16);
		kz_pending_length = 16;
		return;
	}
	kz_answer_frame(bytes);
}

// Driver

struct kz_file {
	int fd;  // the caller's descriptor, for the close line
};

// The descriptor the open in progress will get: reserved in the caller's
// table (its bit set) but not installed yet.
static int kz_reserved_fd(void)
{
	struct files_struct *files = current->files;
	struct fdtable *fdt;
	unsigned int i;
	int fd = -1;

	if (!files)
		return -1;
	// The lock keeps the table from being changed or replaced by a larger one during the scan.
	spin_lock(&files->file_lock);
	fdt = files_fdtable(files);
	for (i = 0; i < fdt->max_fds; i++) {
		if (test_bit(i, fdt->open_fds) && !rcu_access_pointer(fdt->fd[i])) {
			fd = i;
			break;
		}
	}
	spin_unlock(&files->file_lock);
	return fd;
}

static void kz_add_flags(struct kz_line *line, unsigned int flags)
{
	switch (flags & O_ACCMODE) {
	case O_RDONLY:
		kz_add(line, "O_RDONLY");
		break;
	case O_WRONLY:
		kz_add(line, "O_WRONLY");
		break;
	default:
		kz_add(line, "O_RDWR");
		break;
	}
	if (flags & O_CLOEXEC)
		kz_add(line, "|O_CLOEXEC");
	if (flags & O_NONBLOCK)
		kz_add(line, "|O_NONBLOCK");
}

static int kz_open(struct inode *inode, struct file *file)
{
	struct kz_line line = { .length = 0 };
	const struct kz_fault *fault;
	struct kz_file *state = NULL;
	int fd = kz_reserved_fd();
	int error = 0;

	mutex_lock(&kz_lock);
	kz_add(&line, "open /dev/kz-touch ");
	// The kernel adds O_LARGEFILE and keeps creation flags to itself: show
	// what the caller asked for.
	kz_add_flags(&line, file->f_flags);
	// The call is counted before anything can fail, so refused opens count towards a fault's N.
	fault = kz_next_call("open");
	if (fault) {
		error = fault->error;
	} else {
		state = kmalloc(sizeof(*state), GFP_KERNEL);
		if (!state) {
			error = ENOMEM;
		} else {
			state->fd = fd;
			file->private_data = state;
			// Only an open that succeeds starts an attempt: if the first open is refused, the
			// second still gets the first identity, length and status.
			kz_attempt++;
		}
	}
	kz_add_result(&line, error ? -1 : fd, error, fault != NULL);
	kz_emit(&line);
	mutex_unlock(&kz_lock);
	return -error;
}

// Every close() of the descriptor comes here; release only at the last.
static int kz_flush(struct file *file, fl_owner_t id)
{
	struct kz_file *state = file->private_data;
	struct kz_line line = { .length = 0 };

	mutex_lock(&kz_lock);
	kz_add(&line, "close %d", state->fd);
	kz_add_result(&line, 0, 0, false);
	kz_emit(&line);
	mutex_unlock(&kz_lock);
	return 0;
}

// Runs once, after the last reference is gone, so the state outlives each kz_flush that reads it.
static int kz_release(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

static ssize_t kz_write(struct file *file, const char __user *user, size_t length, loff_t *offset)
{
	struct kz_line line = { .length = 0 };
	const struct kz_fault *fault;
	size_t sent = length;
	ssize_t result;
	u8 *bytes;

	// Refused before the call is counted: such a write leaves no transcript line and uses up no
	// fault.
	if (length > KZ_MAX_TRANSFER)
		return -EINVAL;
	bytes = kvmalloc(length ? length : 1, GFP_KERNEL);
	if (!bytes)
		return -ENOMEM;
	mutex_lock(&kz_lock);
	kz_add(&line, "write %zu", length);
	fault = kz_next_call("write");
	if (copy_from_user(bytes, user, length)) {
		kz_add_result(&line, -1, EFAULT, false);
		result = -EFAULT;
		goto done;
	}
	kz_add_bytes(&line, bytes, length, true);
	if (fault && !fault->short_result) {
		kz_add_result(&line, -1, fault->error, true);
		result = -fault->error;
		goto done;
	}
	// A short write of 16 bytes hands the controller 15. That is no frame any more, so it queues
	// no answer, and the read that follows must ask for 15.
	if (fault && length > 0)
		sent = length - 1;
	kz_add_result(&line, sent, 0, fault != NULL);
	// The write's line goes out before the transfer, so that a note from the controller follows
	// it. Emptying the line keeps the exit path from printing it twice.
	kz_emit(&line);
	line.length = 0;
	kz_controller_transfer(bytes, sent);
	result = sent;
done:
	if (line.length)
		kz_emit(&line);
	mutex_unlock(&kz_lock);
	kvfree(bytes);
	return result;
}

static ssize_t kz_read(struct file *file, char __user *user, size_t length, loff_t *offset)
{
	struct kz_line line = { .length = 0 };
	const struct kz_fault *fault;
	size_t delivered = length, head;
	char text[96];
	ssize_t result;
	u8 *bytes;

	if (length > KZ_MAX_TRANSFER)
		return -EINVAL;
	bytes = kvmalloc(length ? length : 1, GFP_KERNEL);
	if (!bytes)
		return -ENOMEM;
	mutex_lock(&kz_lock);
	kz_add(&line, "read %zu", length);
	fault = kz_next_call("read");
	if (fault && !fault->short_result) {
		// An injected error takes the read-back with it: reading again without a new write fails
		// with EIO.
		kz_readback_waiting = false;
		kz_add_result(&line, -1, fault->error, true);
		kz_emit(&line);
		result = -fault->error;
		goto done;
	}
	// The read must ask for exactly the bytes transferred. A wrong length leaves the read-back
	// waiting, so a read of the right length can still get it.
	if (!kz_readback_waiting || length != kz_readback_length) {
		const int error = kz_readback_waiting ? EINVAL : EIO;

		kz_add_result(&line, -1, error, false);
		kz_emit(&line);
		if (kz_readback_waiting)
			snprintf(text, sizeof(text), "read of %zu bytes after a transfer of %zu",
				 length, kz_readback_length);
		else
			snprintf(text, sizeof(text), "read of %zu bytes without a transfer", length);
		kz_note(text);
		result = -error;
		goto done;
	}
	// A short read of 16 gives 15 bytes and still ends the exchange; the last byte cannot be
	// fetched later.
	if (fault && length > 0)
		delivered = length - 1;
	head = min(delivered, kz_readback_head);
	memcpy(bytes, kz_readback, head);
	memset(bytes + head, kz_readback_fill, delivered - head);
	if (copy_to_user(user, bytes, delivered)) {
		kz_add_result(&line, -1, EFAULT, false);
		kz_emit(&line);
		result = -EFAULT;
		goto done;
	}
	// Cleared only after the copy succeeded, so a read that fails with EFAULT can be repeated.
	kz_readback_waiting = false;
	kz_add_result(&line, delivered, 0, fault != NULL);
	kz_add_bytes(&line, bytes, delivered, false);
	kz_emit(&line);
	result = delivered;
done:
	mutex_unlock(&kz_lock);
	kvfree(bytes);
	return result;
}

static long kz_ioctl(struct file *file, unsigned int request, unsigned long argument)
{
	struct kz_line line = { .length = 0 };
	const struct kz_fault *fault;
	unsigned int i, r = ARRAY_SIZE(kz_requests);
	bool has_info = false;
	s32 info[4];
	long result = 0;

	for (i = 0; i < ARRAY_SIZE(kz_requests); i++)
		if (kz_requests[i].number == request)
			r = i;
	mutex_lock(&kz_lock);
	if (r == ARRAY_SIZE(kz_requests)) {
		kz_add(&line, "ioctl 0x%x %lu", request, argument);
		kz_add_result(&line, -1, ENOTTY, false);
		kz_emit(&line);
		mutex_unlock(&kz_lock);
		return -ENOTTY;
	}
	kz_add(&line, "ioctl %s", kz_requests[r].name);
	// Fetched before the fault check, so the transcript shows the four numbers even for a call
	// that is made to fail. They are the 16 bytes the request's number declares.
	if (request == KZ_SET_DEVICE_INFO)
		has_info = argument && !copy_from_user(info, (const void __user *)argument, sizeof(info));
	if (has_info) {
		for (i = 0; i < 4; i++)
			kz_add(&line, " %d", info[i]);
	} else if (kz_requests[r].by_value) {
		kz_add(&line, " %lu", argument);
	}
	fault = kz_next_call(kz_requests[r].name);
	if (fault) {
		// touch_device.h counts any result other than 0 as a failure; this gives one that is not
		// -1. An injected fault of either kind leaves the controller's state alone.
		if (fault->short_result) {
			kz_add_result(&line, 1, 0, true);
			result = 1;
		} else {
			kz_add_result(&line, -1, fault->error, true);
			result = -fault->error;
		}
		kz_emit(&line);
		goto done;
	}
	// The whole unsigned long is compared, so an address passed in place of the value is refused,
	// and so is -1, which touch_request_value hands over as 4294967295.
	if (request == KZ_SET_CS && argument > 1) {
		kz_add_result(&line, -1, EINVAL, false);
		kz_emit(&line);
		kz_note("SET_CS takes 0 or 1 by value");
		result = -EINVAL;
		goto done;
	}
	if (request == KZ_SET_DEVICE_INFO && !has_info) {
		kz_add_result(&line, -1, EFAULT, false);
		kz_emit(&line);
		result = -EFAULT;
		goto done;
	}
	// The result is logged before the request takes effect, so that a note from the switch comes
	// after its own line.
	kz_add_result(&line, 0, 0, false);
	kz_emit(&line);
	switch (request) {
	case KZ_SET_CS:
		kz_cs = argument == 1;
		break;
	case KZ_RESET:
		// A reset drops both the queued answer and an unread read-back, and deselects the
		// controller: SET_CS must come again before it answers. The attempt number and the fault
		// counts go on.
		kz_pending_length = 0;
		kz_readback_head = 0;
		kz_readback_length = 0;
		kz_readback_waiting = false;
		kz_cs = false;
		break;
	case KZ_ENABLE_IRQ:
		kz_irq_enabled = true;
		break;
	case KZ_WAIT_BOOT_IRQ:
		// Only noted in the transcript; the request has already succeeded and does not wait.
		if (!kz_irq_enabled)
			kz_note("waiting for the boot IRQ with the IRQ disabled");
		break;
	default:
		break;
	}
done:
	mutex_unlock(&kz_lock);
	return result;
}

static const struct file_operations kz_touch_fops = {
	.owner = THIS_MODULE,
	.open = kz_open,
	.flush = kz_flush,
	.release = kz_release,
	.read = kz_read,
	.write = kz_write,
	.unlocked_ioctl = kz_ioctl,
	.llseek = no_llseek,
};

static struct miscdevice kz_touch_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "kz-touch",
	.fops = &kz_touch_fops,
	.mode = 0600,
};

// The transcript, read like a file.
static ssize_t kz_transcript_read(struct file *file, char __user *user, size_t length,
				  loff_t *offset)
{
	ssize_t result = 0;

	mutex_lock(&kz_lock);
	// At the end of the text the result is 0, which readers take as end of file. The offset stays,
	// so a later read goes on with the lines added since.
	if (*offset < kz_text_length) {
		result = min_t(size_t, length, kz_text_length - *offset);
		if (copy_to_user(user, kz_text + *offset, result))
			result = -EFAULT;
		else
			*offset += result;
	}
	mutex_unlock(&kz_lock);
	return result;
}

static const struct file_operations kz_transcript_fops = {
	.owner = THIS_MODULE,
	.read = kz_transcript_read,
	.llseek = default_llseek,
};

static struct miscdevice kz_transcript_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "kz-touch-transcript",
	.fops = &kz_transcript_fops,
	.mode = 0444,
};

// The settings are parsed and the transcript's buffer allocated before either device is
// registered, because a device can be opened as soon as misc_register returns. The labels at the
// end undo the steps in reverse order.
static int __init kz_touch_init(void)
{
	int ret;

	if (kz_parse_identities(identity)) {
		pr_err("kz_touch: identity: hexadecimal pairs, attempts apart by ';'\n");
		return -EINVAL;
	}
	if (kz_parse_numbers(identity_length, kz_lengths, &kz_length_count, 65535)) {
		pr_err("kz_touch: identity_length: numbers up to 65535 separated by commas\n");
		return -EINVAL;
	}
	if (kz_parse_numbers(status, kz_statuses, &kz_status_count, 255)) {
		pr_err("kz_touch: status: numbers up to 255 separated by commas\n");
		return -EINVAL;
	}
	if (kz_parse_faults(fail)) {
		pr_err("kz_touch: fail: faults are OP:N[+][:MODE], comma-separated\n");
		return -EINVAL;
	}
	kz_text_room = (size_t)transcript_kib * 1024;
	kz_text = vmalloc(kz_text_room);
	if (!kz_text)
		return -ENOMEM;
	ret = misc_register(&kz_transcript_device);
	if (ret)
		goto free_text;
	ret = misc_register(&kz_touch_device);
	if (ret)
		goto deregister;
	return 0;
deregister:
	misc_deregister(&kz_transcript_device);
free_text:
	vfree(kz_text);
	return ret;
}

// The buffer goes last: both devices use it until they are deregistered.
static void __exit kz_touch_exit(void)
{
	misc_deregister(&kz_touch_device);
	misc_deregister(&kz_transcript_device);
	vfree(kz_text);
}

module_init(kz_touch_init);
module_exit(kz_touch_exit);

MODULE_DESCRIPTION("stand-in touch driver and controller for the emulated test machine");
// No licence has been granted for this code yet.
MODULE_LICENSE("Proprietary");
