// LOAD DATA LOCAL INFILE through the Node.js mariadb connector (pipelining must be off for it), recorded
// as part of a capture fixture by tools/record-fixtures.sh. The file name is taken relative to the
// working folder.
//   node infile.js PORT USER PASSWORD DATABASE FILE
'use strict';
const mariadb = require('mariadb');

const [port, user, password, database, file] = process.argv.slice(2);

async function main() {
  const conn = await mariadb.createConnection({
    host: '127.0.0.1',
    port: Number(port),
    user,
    password,
    database,
    ssl: false,
    pipelining: false,
    permitLocalInfile: true,
    connectTimeout: 5000
  });
  try {
    await conn.query(`LOAD DATA LOCAL INFILE '${file}' INTO TABLE rows_in FIELDS TERMINATED BY ',' (@id, name, qty) SET id = @id + 100`);
    await conn.query('SELECT id, name, qty FROM rows_in WHERE id > 100 ORDER BY id');
  } finally {
    await conn.end();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
