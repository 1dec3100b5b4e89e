/*
 * Process-wide settings and their defaults: fixed-size buffers for paths and names, and integer
 * tunables; those not given a value here start at zero or empty.
 */
#include "options.h"

char configfile[256];
char sectionfile[256];
char logfile[256];
char slogfile[256];
char elogfile[256];
char plogfile[512] = "/opt/quorvelin/quorvelin/logs/performance/performance.log";
char vostrinefeed[256];
char pidfile[256];
char moduledir[256] = "/opt/quorvelin/modules/";
char pamfile[256] = "quorvelin";
char username[256];
char group[256];
char proxyhost[256];
char krbSrvPrinc[256];
char listenip[16];

int MAXTHREADS = THREAD_TABLE_SIZE;
int max_opt_stack = 1048576;
int THREAD_TIMEOUT = 1;
int CLIENT_POOL_TIMEOUT = 1;
int overload_factor = 1;
int SND_BUF = 8192;
int RCV_BUF = 8192;
int BLOCKSIZE = 8192;
int TCP_KEEPIDLE_TIME = 900;
int TCP_KEEPINTVL_TIME = 75;
int TCP_KEEPCNT_COUNTS = 9;
int password_cachesize = 8111;
int password_cachexpire = 600;
int authflag = 0;
int loglevel = 0x7FFFFFF;
int LOG_SIZE_LIMIT = 52428800;
int PROCESS_OLD_LOGS = 0;
int daemonize = 1;
unsigned clientid = 1;
int gmtoffset = 0;
