// A short session of the Node.js mariadb connector over TLS, recorded as part of a capture fixture by
// tools/record-fixtures.sh. The server's certificate is checked against the throwaway CA made at record time.
//   node tls.js PORT USER PASSWORD DATABASE CA_FILE
'use strict';
const fs = require('fs');
const mariadb = require('mariadb');

const [port, user, password, database, caFile] = process.argv.slice(2);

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
