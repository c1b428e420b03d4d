/*
 * KANVEL: host-side calls for shop-floor data-collection terminals over TCP/IP.
 *
 * Two families of calls:
 *
 *  - AP... operations, with COBOL calling habits: every parameter by reference as a
 *    fixed-length, blank-padded field (a zero byte also ends a text, so C strings
 *    work), the outcome as two ASCII digits in the caller's 2-byte return-code field
 *    `rc` (no terminating zero is written) and one call record in the log. Each also
 *    returns the same code as an int, for C callers; COBOL callers read `rc`.
 *    Run them between APALC00B (connect) and APDLC00B (disconnect).
 *  - Kanvel... calls: one task each (connect, one operation, disconnect); the code is
 *    the int result. Terminal names are zero-terminated strings (a blank-padded
 *    field works as well).
 *
 * Field widths ("in" is read, "out" is written, never past the width given):
 *   terminal   in   the terminal name: up to 10 characters, or up to 15 when it is a
 *                   dotted IPv4 address; read up to the first blank or zero byte.
 *   rc         out  2 bytes, "00" to "99".
 *
 * Return codes (see README for the full table): 00 success; 02 library released by
 * KanvelPurge; 05/06/07 address, socket or connection failed; 10/11/13 host file
 * missing, unreadable or too large; 14/15 close failed or upload file not written;
 * 16 exchange with the terminal failed; 17/18 output file not created or written;
 * 19 upload end-of-data mismatch; 21-32 lock and connection-table failures;
 * 33 call does not fit the connection state; 34 number missing or clock field out of
 * range; 35 terminal.ini not loaded; 36 already registered; 37 host clock not
 * synchronised; 62-69 ISDN adapter dialling; any other two digits are the terminal's
 * or adapter's own status, passed through.
 */
#ifndef KANVEL_H
#define KANVEL_H

#include <stdint.h>

/* On Windows (KANVEL.dll) every call uses the C calling convention, cdecl, with
 * undecorated names at fixed export ordinals: a caller built for stdcall must be
 * rebuilt. KANVEL_API exports the calls while the library is built (KANVEL_BUILD)
 * and imports them for its callers. */
#if defined(_WIN32)
#if defined(KANVEL_BUILD)
#define KANVEL_API __declspec(dllexport)
#else
#define KANVEL_API __declspec(dllimport)
#endif
#else
#define KANVEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Connection ------------------------------------------------------------ */

/* Connect. typ: in, 2 bytes (log only). Codes: 0, 3, 5, 6, 7, 17, 27-29, 33, 35,
 * 36, 62-69; 1/21/23 for lock failures. */
KANVEL_API int APALC00B(const char *terminal, const char *typ, char *rc);
/* Disconnect (hangs an ISDN adapter up first). Codes: 0, 14, 30-33, 64 or the
 * adapter's status. The connection is closed and released on every admitted path. */
KANVEL_API int APDLC00B(const char *terminal, const char *typ, char *rc);
/* Connection status without contacting the terminal. typ, cls: in, 2 bytes each
 * (log only). status: out, 5 bytes, "00060" connected, "00050" not. Always 0. */
KANVEL_API int APSTS00B(const char *terminal, const char *typ, const char *cls, char *status,
                        char *rc);

/* ---- Files ----------------------------------------------------------------- */

/* Download a host file. host_path: in, zero-terminated; terminal_file: in, 8 bytes
 * (or fewer, zero-terminated); replace: in, 1 byte, '1' replaces an existing file.
 * Codes: 0, 10, 11, 13, 16, 19, 33, 34 or the terminal's status.
 * A data file must not hold the byte 0xA6: it goes to the terminal as it stands, but
 * an upload takes the first 0xA6 as the end of the data, so the file comes back cut
 * short there (or the upload ends with 19). This holds for APDNL00B and
 * KanvelDownload too. */
KANVEL_API int APDNLOAD(const char *terminal, const char *host_path, const char *terminal_file,
                        const char *replace, char *rc);
/* Download with one name on both sides. name: in, 8 bytes. Logged as APDNLOAD. */
KANVEL_API int APDNL00B(const char *terminal, const char *name, const char *replace, char *rc);
/* Upload a terminal file. host_path: in, zero-terminated; terminal_file: in, 8 bytes;
 * del: in, 1 byte, '1' deletes the terminal's file once the host file is complete.
 * The host file is replaced only when the whole file has arrived.
 * Codes: 0, 14, 15, 16, 19, 33 or the terminal's status. Logged as APUPL00B. */
KANVEL_API int APUPLOAD(const char *terminal, const char *host_path, const char *terminal_file,
                        const char *del, char *rc);
/* Upload with one name on both sides. name: in, 8 bytes. */
KANVEL_API int APUPL00B(const char *terminal, const char *name, const char *del, char *rc);
/* Download an application program. program: in, up to 259 bytes (the host file;
 * its first 8 characters name the program); typ, cls: in, 2 bytes, may be NULL.
 * Codes: 0, 11, 16, 33 or the terminal's status. */
KANVEL_API int APDNP00B(const char *terminal, const char *program, const char *typ, const char *cls,
                        char *rc);
/* Download an operating-system file. os_file: in, up to 259 bytes. */
KANVEL_API int APSYSDNL(const char *terminal, const char *os_file, char *rc);
/* Save the terminal's directory (1792 bytes) in a host file. output: in, up to 259
 * bytes. Codes: 0, 16, 17, 18, 33 or the terminal's status. */
KANVEL_API int APDIR00B(const char *terminal, const char *output, char *rc);
/* Query a terminal file. file: in, 8 bytes; exists: out, 1 when found, else 0;
 * size: out, bytes (left as passed when not found). Codes: 0, 16, 33, 34. */
KANVEL_API int APQRYFIL(const char *terminal, const char *file, uint32_t *exists, uint32_t *size,
                        char *rc);
/* Delete a terminal file. file: in, 8 bytes. */
KANVEL_API int APDEL00B(const char *terminal, const char *file, char *rc);
/* Format command; free memory as 4 characters. free_memory: out, 4 bytes, may be
 * NULL. */
KANVEL_API int APFMT00B(const char *terminal, char *free_memory, char *rc);
/* Save the reader table (1792 bytes) in a host file. output: in, zero-terminated. */
KANVEL_API int APRDRTYP(const char *terminal, const char *output, char *rc);
/* Save a 256-byte memory page. segment (first 4 used), offset (first 2 used),
 * output: in, zero-terminated (the call record shows segment and offset whole).
 * Codes: 0, 16, 17, 18, 33 or the terminal's status. */
KANVEL_API int APDSPPGE(const char *terminal, const char *segment, const char *offset,
                        const char *output, char *rc);

/* ---- Identification and status --------------------------------------------- */

/* Model: type out, 5 bytes ("4310" and a zero byte). Codes: 0, 16, 33. */
KANVEL_API int APTYP00B(const char *terminal, char *type, char *rc);
/* Raw terminal status word: status out, 2 bytes. */
KANVEL_API int APRST00B(const char *terminal, char *status, char *rc);
/* System initialisation. */
KANVEL_API int APSYSINI(const char *terminal, char *rc);
/* Version text: buffer out, `length` bytes of the answer's data area (0..1792;
 * a larger length is cut to 1792, a negative one copies nothing). */
KANVEL_API int APDMTVER(const char *terminal, char *buffer, int32_t length, char *rc);

/* ---- Clock ----------------------------------------------------------------- */

/* Set the terminal clock. time: in, 12 bytes HHMMSSDDMMYY, or "*SYSVAL     " for
 * the host's local time; format: in, 1 byte. */
KANVEL_API int APSCL00B(const char *terminal, const char *time, const char *format, char *rc);
/* Read the terminal clock. date_time: out, 12 bytes YYMMDDHHMMSS; format: out,
 * 1 byte; radio_status: out, 1 byte ('W' or 'S' synchronised). Written on 0 only. */
KANVEL_API int APRTVCLK(const char *terminal, char *date_time, char *format, char *radio_status,
                        char *rc);
/* Set the host clock from the terminal's radio clock when they differ by at most
 * max_diff minutes. Codes: 0, 16, 33, 34, 37 or the terminal's status. */
KANVEL_API int APSYNHST(const char *terminal, int32_t max_diff, char *rc);

/* ---- Program control and events -------------------------------------------- */

KANVEL_API int APSTR00B(const char *terminal, char *rc);
KANVEL_API int APCNL00B(const char *terminal, char *rc);
/* Event query: event_number out, 2 bytes; upload_name out, 30 bytes. */
KANVEL_API int APEVT00B(const char *terminal, char *event_number, char *upload_name, char *rc);
/* Event upload on/off: event_number in, 2 bytes; upload_name in, 30 bytes;
 * on_off in, 1 byte ('0' off). */
KANVEL_API int APEVT01B(const char *terminal, const char *event_number, const char *upload_name,
                        const char *on_off, char *rc);

/* ---- One-shot calls: connect, one operation, disconnect; the first failing code
 * wins. Flags: 1 means yes, any other value no. ------------------------------- *
 *
 * Each call runs APALC00B, the operation named below, then APDLC00B, and returns
 * the first non-zero code: a refused or failed connect is returned at once (no
 * disconnect is tried, and a connection the terminal already has, 33, stays
 * untouched); otherwise the operation's code, and only when that is 0 the
 * disconnect's. Every AP... call leaves its own call record, so a one-shot call
 * leaves three records (one when the connect fails). The parameters after the
 * terminal are those of the operation:
 *   KanvelDownload APDNLOAD, KanvelDownloadProgram APDNP00B (no typ/cls),
 *   KanvelUpload APUPLOAD, KanvelSetClock APSCL00B, KanvelQueryDirectory APDIR00B,
 *   KanvelQueryFile APQRYFIL, KanvelQueryTyp the variant query (10 bytes, not
 *   exported itself), KanvelTerminalVersion APDMTVER, KanvelFormat APFMT00B,
 *   KanvelCancelProgram APCNL00B, KanvelStartProgram APSTR00B, KanvelDelete APDEL00B,
 *   KanvelRetrieveClock APRTVCLK, KanvelSyncHost APSYNHST, KanvelQueryReader
 *   APRDRTYP, KanvelSystemDownload APSYSDNL, KanvelSystemInit APSYSINI,
 *   KanvelGetMivraStatus APRST00B, KanvelDisplayPage APDSPPGE.
 * Fixed-width fields keep their widths here: terminal_file/file 8 bytes (a shorter
 * zero-terminated name works; APQRYFIL compares all 8, so pad with blanks), time
 * 12 bytes, format 1 byte; segment and offset are zero-terminated (4 and 2 used). */

KANVEL_API int KanvelDownload(const char *terminal, const char *host_file,
                              const char *terminal_file, int replace);
KANVEL_API int KanvelDownloadProgram(const char *terminal, const char *program);
KANVEL_API int KanvelUpload(const char *terminal, const char *host_file, const char *terminal_file,
                            int del);
KANVEL_API int KanvelSetClock(const char *terminal, const char *time, const char *format);
KANVEL_API int KanvelQueryDirectory(const char *terminal, const char *output);
KANVEL_API int KanvelQueryFile(const char *terminal, const char *file, uint32_t *exists,
                               uint32_t *size);
/* type: out, 10 bytes (the variant). */
KANVEL_API int KanvelQueryTyp(const char *terminal, char *type);
KANVEL_API int KanvelTerminalVersion(const char *terminal, char *buffer, int length);
KANVEL_API int KanvelFormat(const char *terminal, char *free_memory);
KANVEL_API int KanvelCancelProgram(const char *terminal);
KANVEL_API int KanvelStartProgram(const char *terminal);
KANVEL_API int KanvelDelete(const char *terminal, const char *file);
KANVEL_API int KanvelRetrieveClock(const char *terminal, char *date_time, char *format,
                                   char *radio_status);
KANVEL_API int KanvelSyncHost(const char *terminal, int max_diff);
KANVEL_API int KanvelQueryReader(const char *terminal, const char *output);
KANVEL_API int KanvelSystemDownload(const char *terminal, const char *os_file);
KANVEL_API int KanvelSystemInit(const char *terminal);
/* status: out, 2 bytes. */
KANVEL_API int KanvelGetMivraStatus(const char *terminal, char *status);
KANVEL_API int KanvelDisplayPage(const char *terminal, const char *segment, const char *offset,
                                 const char *output);

/* ---- Library information and the log report --------------------------------- */

/* Prints " KANVEL - (V2.02, May 22 2001)" and a line feed; returns 31. */
KANVEL_API int KanvelVersion(void);
/* Fills buffer with the version text cut to size-1 characters and a zero byte;
 * size <= 0 leaves it untouched. Returns buffer. */
KANVEL_API char *KanvelQueryVersion(char *buffer, int size);
/* Releases the sockets layer and the connection-table lock; call it once, at the
 * end. Open connections stay open (disconnect first). Afterwards every call that
 * needs the connection table, the one-shot calls included, ends with 02 and no
 * terminal is contacted any more. Returns non-zero when the lock was closed; 0 when
 * it was never opened (KanvelPurge as the first call of a process). */
KANVEL_API int KanvelPurge(void);
/* Log report: the call records of the log (DEBUG_FILE, default kanvel.log) as a
 * table in the file `output`, created anew. All texts zero-terminated; an absent or
 * empty filter does not filter. terminal, function: compared without regard to
 * case. from/to: compared with the 14-digit timestamp over at most 14 characters,
 * so a shorter `to` such as YYYYMMDD excludes that day itself (give YYYYMMDD235959).
 * outcome: "*OK" or "*ERR" exactly, anything else does not filter. unused1/unused2
 * have no effect. The log is read without holding its writers out. An output that
 * names the log file itself (by any path) is refused with 1 and the log is kept.
 * Returns 0 written, 1 a file could not be opened, read or written, -1 the header
 * line could not be written; failures leave an error record in the log. */
KANVEL_API int KanvelDisplayLog(const char *terminal, const char *output, const char *from,
                                const char *to, const char *function, int unused1, int unused2,
                                const char *outcome);

/* ---- Extensions: why the last call failed ---------------------------------------
 *
 * Every call that fails leaves, for the thread that made it, an explanation of what
 * failed and why, with the facts the library saw: the terminal.ini read and the name
 * not in it, the lock with its file and the system's error, the adapter's answer and
 * its line's state, the last connect attempt's address and error, how an exchange
 * went wrong, the host file with its path and the system's error, the status the
 * terminal reported and the request it answered. A call that ends with 0 clears it;
 * a one-shot call keeps the explanation of the code it returns. The explanation
 * never changes a return code, a record on the wire or a log record. One line of
 * English without a full stop, for example
 *   "T9 is not in /etc/kanvel/terminal.ini"
 *   "no connection to T1 at 10.0.0.5 port 23 within 25 s (last error: Connection refused)"
 * Read it on the thread that made the failing call, before that thread calls the
 * library again. */

/* C form. Returns the code of the calling thread's last failure, 0 when its last
 * call succeeded (or it made none). text: out, the explanation cut to size-1
 * characters and a zero byte ("" for 0); size <= 0 or text NULL leaves it
 * untouched. */
KANVEL_API int KanvelQueryLastError(char *text, int size);
/* COBOL form, both by reference: rc out, 2 bytes, the code as two digits ("00" when
 * the last call succeeded); text out, 256 bytes, the explanation blank-padded (cut
 * at 256). Either may be NULL. Returns the code. */
KANVEL_API int KanvelFillLastError(char *rc, char *text);
/* The name and one-line meaning of a return code, each zero-terminated and cut to
 * its size ("ConnectTimeout", "no connection within the timeout"). Returns 1 for a
 * code of the library, 0 for any other number: a terminal's or adapter's own
 * status, with the name "" and the meaning "a status reported by the terminal".
 * A size <= 0 or a NULL buffer leaves that buffer untouched. */
KANVEL_API int KanvelDescribeCode(int code, char *name, int name_size, char *meaning,
                                  int meaning_size);

#ifdef __cplusplus
}
#endif

#endif /* KANVEL_H */
