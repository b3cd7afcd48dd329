/* A scripted client of server-side prepared statements, used to record test captures: it prepares and
 * executes statements with every parameter type of the binary protocol, executes again without rebinding,
 * closes some statements and prepares them again.
 *   ps-client HOST PORT USER PASSWORD DATABASE */
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static MYSQL* db;

static void die(const char* what, const char* err) {
  fprintf(stderr, "ps-client: %s: %s\n", what, err);
  exit(1);
}

static MYSQL_STMT* prepare(const char* sql) {
  MYSQL_STMT* st = mysql_stmt_init(db);
  if (!st || mysql_stmt_prepare(st, sql, (unsigned long)strlen(sql))) die(sql, mysql_error(db));
  return st;
}

static void run(MYSQL_STMT* st) {
  if (mysql_stmt_execute(st)) die("execute", mysql_stmt_error(st));
  mysql_stmt_store_result(st);
  mysql_stmt_free_result(st);
}

static void bind(MYSQL_BIND* b, enum enum_field_types t, void* v, unsigned long len, int isUnsigned) {
  memset(b, 0, sizeof *b);
  b->buffer_type = t;
  b->buffer = v;
  b->buffer_length = len;
  b->is_unsigned = isUnsigned;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: ps-client HOST PORT USER PASSWORD DATABASE\n");
    return 2;
  }
  db = mysql_init(NULL);
  my_bool off = 0;
  mysql_optionsv(db, MYSQL_OPT_SSL_ENFORCE, &off);
  if (!mysql_real_connect(db, argv[1], argv[3], argv[4], argv[5], (unsigned)atoi(argv[2]), NULL, 0))
    die("connect", mysql_error(db));
  if (mysql_query(db, "CREATE TABLE IF NOT EXISTS kv (k INT PRIMARY KEY, v VARCHAR(20))"))
    die("create", mysql_error(db));

  /* Integers of every width, signed and unsigned. */
  MYSQL_STMT* ints = prepare("SELECT ? AS a, ? AS b, ? AS c, ? AS d, ? AS e, ? AS f, ? AS g, ? AS h, ? AS i, ? AS j");
  signed char ti = -5;
  unsigned char tiu = 250;
  short si = -300;
  unsigned short siu = 60000;
  int li = -70000;
  unsigned int liu = 4000000000u;
  long long bi = -9000000000LL;
  unsigned long long biu = 18000000000000000000ULL;
  int i24 = -1, i24u = 16777215;
  MYSQL_BIND b[10];
  bind(&b[0], MYSQL_TYPE_TINY, &ti, 1, 0);
  bind(&b[1], MYSQL_TYPE_TINY, &tiu, 1, 1);
  bind(&b[2], MYSQL_TYPE_SHORT, &si, 2, 0);
  bind(&b[3], MYSQL_TYPE_SHORT, &siu, 2, 1);
  bind(&b[4], MYSQL_TYPE_LONG, &li, 4, 0);
  bind(&b[5], MYSQL_TYPE_LONG, &liu, 4, 1);
  bind(&b[6], MYSQL_TYPE_LONGLONG, &bi, 8, 0);
  bind(&b[7], MYSQL_TYPE_LONGLONG, &biu, 8, 1);
  bind(&b[8], MYSQL_TYPE_LONG, &i24, 4, 0);
  bind(&b[9], MYSQL_TYPE_LONG, &i24u, 4, 1);
  mysql_stmt_bind_param(ints, b);
  run(ints);
  ti = 7; /* the same binding again: the client sends no types this time */
  run(ints);

  /* Floating point, decimal, NULL. */
  MYSQL_STMT* nums = prepare("SELECT ? + 0 AS f, ? AS d, ? AS dec1, ? AS n");
  float f = 1.5f;
  double d = -2.25e-7;
  char dec[] = "12.345";
  my_bool isNull = 1;
  MYSQL_BIND nb[4];
  bind(&nb[0], MYSQL_TYPE_FLOAT, &f, 4, 0);
  bind(&nb[1], MYSQL_TYPE_DOUBLE, &d, 8, 0);
  bind(&nb[2], MYSQL_TYPE_NEWDECIMAL, dec, strlen(dec), 0);
  bind(&nb[3], MYSQL_TYPE_NULL, NULL, 0, 0);
  nb[3].is_null = &isNull;
  mysql_stmt_bind_param(nums, nb);
  run(nums);

  /* Strings, binary bytes, a long string. */
  MYSQL_STMT* strs = prepare("SELECT ? AS s, ? AS b, LENGTH(?) AS l");
  char s[] = "ab'c\"d";
  unsigned char blob[] = {0x01, 0x41, 0x00, 0xff};
  char longText[301];
  memset(longText, 'x', 300);
  longText[300] = 0;
  MYSQL_BIND sb[3];
  bind(&sb[0], MYSQL_TYPE_STRING, s, strlen(s), 0);
  bind(&sb[1], MYSQL_TYPE_BLOB, blob, sizeof blob, 0);
  bind(&sb[2], MYSQL_TYPE_STRING, longText, 300, 0);
  unsigned long lens[3] = {strlen(s), sizeof blob, 300};
  for (int k = 0; k < 3; k++) sb[k].length = &lens[k];
  mysql_stmt_bind_param(strs, sb);
  run(strs);

  /* Dates, times, datetimes (with microseconds and the zero date). */
  MYSQL_STMT* dates = prepare("SELECT ? AS d, ? AS t, ? AS dt, ? AS z");
  MYSQL_TIME date = {2014, 1, 2, 0, 0, 0, 0, 0, MYSQL_TIMESTAMP_DATE};
  MYSQL_TIME tm = {0, 0, 0, 3, 4, 5, 0, 0, MYSQL_TIMESTAMP_TIME};
  MYSQL_TIME dt = {2014, 1, 2, 3, 4, 5, 6, 0, MYSQL_TIMESTAMP_DATETIME};
  MYSQL_TIME zero = {0, 0, 0, 0, 0, 0, 0, 0, MYSQL_TIMESTAMP_DATETIME};
  MYSQL_BIND db4[4];
  bind(&db4[0], MYSQL_TYPE_DATE, &date, sizeof date, 0);
  bind(&db4[1], MYSQL_TYPE_TIME, &tm, sizeof tm, 0);
  bind(&db4[2], MYSQL_TYPE_DATETIME, &dt, sizeof dt, 0);
  bind(&db4[3], MYSQL_TYPE_DATETIME, &zero, sizeof zero, 0);
  mysql_stmt_bind_param(dates, db4);
  run(dates);

  /* Rows changed through a prepared statement. */
  MYSQL_STMT* ins = prepare("INSERT INTO kv (k, v) VALUES (?, ?)");
  int k = 1;
  char v[] = "one";
  unsigned long vlen = 3;
  MYSQL_BIND ib[2];
  bind(&ib[0], MYSQL_TYPE_LONG, &k, 4, 0);
  bind(&ib[1], MYSQL_TYPE_STRING, v, 3, 0);
  ib[1].length = &vlen;
  mysql_stmt_bind_param(ins, ib);
  run(ins);

  /* Close two statements, prepare one again and execute it. */
  mysql_stmt_close(nums);
  mysql_stmt_close(ins);
  MYSQL_STMT* again = prepare("SELECT ? + 0 AS f, ? AS d, ? AS dec1, ? AS n");
  mysql_stmt_bind_param(again, nb);
  run(again);

  mysql_stmt_close(ints);
  mysql_stmt_close(strs);
  mysql_stmt_close(dates);
  mysql_stmt_close(again);
  mysql_close(db);
  return 0;
}
