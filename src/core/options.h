// Process-wide settings set once from the command line before any other
// thread exists, and read-only afterwards (so they need no lock); gmtoffset is
// set early in start-up, and clientid is advanced by the main thread only.
// Also the command-line parser, the help text and the version line.
#pragma once

#include <cstddef>
#include <cstdio>

extern char configfile[256];
extern char sectionfile[256];
extern char logfile[256];
extern char slogfile[256];
extern char elogfile[256];
extern char plogfile[512];
extern char vostrinefeed[256];
extern char pidfile[256];
extern char moduledir[256];
extern char pamfile[256];
extern char username[256];
extern char group[256];
extern char proxyhost[256];
extern char krbSrvPrinc[256];
extern char listenip[16];

extern int MAXTHREADS;
extern int max_opt_stack;
extern int THREAD_TIMEOUT;
extern int CLIENT_POOL_TIMEOUT;
extern int overload_factor;
extern int SND_BUF;
extern int RCV_BUF;
extern int BLOCKSIZE;
extern int TCP_KEEPIDLE_TIME;
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;
extern int password_cachesize;
extern int password_cachexpire;
extern int authflag;
extern int loglevel;
extern int LOG_SIZE_LIMIT;
extern int PROCESS_OLD_LOGS;
extern int daemonize;
extern unsigned clientid;
extern int gmtoffset;

// Size of the static thread table; MAXTHREADS never exceeds it.
constexpr int THREAD_TABLE_SIZE = 16384;

// Identification shown by -v and the help banner.
extern const char PRODUCT_LABEL[];
extern const char VERSION_TEXT[];
int get_my_release_build();

// What options_parse tells main to do next.
constexpr int OPTIONS_CONTINUE = -1;

// Reads the command line into the globals above, left to right. Prints the
// help or version where asked. Returns OPTIONS_CONTINUE when start-up goes
// on, otherwise the exit status the program must end with (0 after -h, -v or
// an empty command line, 1 after an option it refuses).
int options_parse(int argc, char** argv);

// The help text (with the current values as defaults) and the version line.
void options_help(FILE* out, const char* progname);
void options_version(FILE* out);
