// A session of the Node.js mariadb connector over TLS, recorded as part of a capture fixture by
// tools/record-fixtures.sh. The server's certificate is checked against the throwaway CA made at record
// time. It connects, writes READY_FILE, and runs its statements only when its standard input ends, so
// that the connection stays open beside the plain ones recorded in between.
//   node tls.js PORT USER PASSWORD DATABASE CA_FILE READY_FILE
'use strict';
const fs = require('fs');
const mariadb = require('mariadb');

const [port, user, password, database, caFile, readyFile] = process.argv.slice(2);

async function main() {
  const conn = await mariadb.createConnection({
    host: '127.0.0.1',
    port: Number(port),
    user,
    password,
    database,
    ssl: { ca: fs.readFileSync(caFile), rejectUnauthorized: true },
    connectTimeout: 5000
  });
  try {
    fs.writeFileSync(readyFile, 'connected\n');
    await new Promise((resolve) => {
      process.stdin.on('end', resolve);
      process.stdin.resume();
    });
    await conn.query('SELECT COUNT(*) AS n FROM rows_in');
    await conn.execute('SELECT name FROM rows_in WHERE id = ?', [1]);
  } finally {
    await conn.end();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
