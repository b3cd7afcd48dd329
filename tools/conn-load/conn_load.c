/* Load for the many-connections measurement: opens many client connections to a MariaDB server, keeps
 * them all open, and sends statements slowly across them (round robin at a fixed total rate), so that the
 * server and a capture agent see thousands of concurrent, mostly idle connections.
 *   conn-load HOST PORT USER PASSWORD CONNECTIONS SECONDS RATE [READY_FILE]
 * RATE is statements per second over all connections. READY_FILE, when given, is created once every
 * connection is open. On stdout at the end: "connected N", "statements N", "errors N". */
#include <errno.h>
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void pause_until(double t) {
  double d = t - now();
  if (d <= 0) return;
  struct timespec ts = {(time_t)d, (long)((d - (double)(time_t)d) * 1e9)};
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    fprintf(stderr, "usage: conn-load HOST PORT USER PASSWORD CONNECTIONS SECONDS RATE [READY_FILE]\n");
    return 2;
  }
  const char* host = argv[1];
  const unsigned port = (unsigned)strtoul(argv[2], NULL, 10);
  const long wanted = strtol(argv[5], NULL, 10);
  const double seconds = strtod(argv[6], NULL);
  const double rate = strtod(argv[7], NULL);
  if (wanted <= 0 || seconds < 0 || rate <= 0) {
    fprintf(stderr, "conn-load: CONNECTIONS and RATE must be positive, SECONDS not negative\n");
    return 2;
  }
  MYSQL** conns = calloc((size_t)wanted, sizeof *conns);
  if (!conns) return 1;
  long connected = 0, statements = 0, errors = 0;
  for (long i = 0; i < wanted; i++) {
    MYSQL* db = mysql_init(NULL);
    unsigned timeout = 10;
    mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (!mysql_real_connect(db, host, argv[3], argv[4], NULL, port, NULL, 0)) {
      if (errors++ < 5) fprintf(stderr, "conn-load: connect %ld: %s\n", i, mysql_error(db));
      mysql_close(db);
      continue;
    }
    conns[connected++] = db;
    if ((i + 1) % 1000 == 0) fprintf(stderr, "conn-load: %ld connections open\n", connected);
  }
  if (argc == 9) {
    FILE* f = fopen(argv[8], "w");
    if (f) fclose(f);
  }
  if (connected > 0) {
    const double start = now();
    long next = 0;
    char sql[64];
    for (long k = 0; now() - start < seconds; k++) {
      pause_until(start + (double)k / rate);
      MYSQL* db = conns[next];
      next = (next + 1) % connected;
      snprintf(sql, sizeof sql, "SELECT %ld", k);
      if (mysql_query(db, sql)) {
        if (errors++ < 5) fprintf(stderr, "conn-load: %s\n", mysql_error(db));
        continue;
      }
      MYSQL_RES* res = mysql_store_result(db);
      if (res) mysql_free_result(res);
      statements++;
    }
  }
  for (long i = 0; i < connected; i++) mysql_close(conns[i]);
  free(conns);
  printf("connected %ld\nstatements %ld\nerrors %ld\n", connected, statements, errors);
  return 0;
}
