// A fixed session of the Node.js mariadb connector, recorded as a capture fixture by tools/record-fixtures.sh.
//   node session.js PORT USER PASSWORD OTHER_USER OTHER_PASSWORD DATABASE
// One connection, pipelining on (the connector's default), multi-statements allowed. It covers what the
// connector puts on the wire that plain clients do not: pipelined queries, results that end with an OK under
// CLIENT_DEPRECATE_EOF, a multi-statement query with three results, a CALL with two result sets, `execute`
// (PREPARE and EXECUTE with the id 0xFFFFFFFF sent back to back), a prepared statement with a stream
// parameter (COM_STMT_SEND_LONG_DATA) and an explicit close, `batch` (COM_STMT_BULK_EXECUTE), `changeUser`
// to another user and back, warnings and errors. Every step waits for the previous one except where
// pipelining is the point, so that the order of statements on the server is fixed.
'use strict';
const { Readable } = require('stream');
const mariadb = require('mariadb');

const [port, user, password, otherUser, otherPassword, database] = process.argv.slice(2);

// An error that the session provokes on purpose; anything else ends the session with a failure.
async function expectError(promise, code) {
  try {
    await promise;
  } catch (err) {
    if (err.errno === code) return;
    throw err;
  }
  throw new Error(`expected error ${code}`);
}

async function main() {
  const conn = await mariadb.createConnection({
    host: '127.0.0.1',
    port: Number(port),
    user,
    password,
    database,
    multipleStatements: true,
    pipelining: true,
    ssl: false,
    // A small prepare cache: older statements are evicted and closed (COM_STMT_CLOSE) during the session.
    prepareCacheLength: 2,
    connectTimeout: 5000
  });
  try {
    await conn.query('CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20), qty TINYINT, note TEXT)');
    await conn.query(
      'CREATE PROCEDURE two_sets() BEGIN SELECT id, name FROM items ORDER BY id; SELECT COUNT(*) AS n FROM items; END'
    );
    // Pipelined: the three commands leave before the first answer comes back.
    await Promise.all([
      conn.query("INSERT INTO items VALUES (1, 'apple', 5, NULL), (2, 'pear', 7, NULL), (3, 'plum', 9, NULL)"),
      conn.query('SELECT id, name, qty FROM items WHERE id IN (1, 2) ORDER BY id'),
      conn.query('UPDATE items SET qty = qty + 1 WHERE id = 3')
    ]);
    // Three results: two result sets and an OK.
    await conn.query('SELECT 1 AS one; SELECT name FROM items ORDER BY id; UPDATE items SET qty = 2 WHERE id = 2');
    // Two result sets and the CALL's closing OK.
    await conn.query('CALL two_sets()');
    // A warning (truncated value) and an error (no such table).
    await conn.query("SELECT CAST('12abc' AS SIGNED) AS n");
    await expectError(conn.query('SELECT * FROM no_such_table'), 1146);
    // execute: PREPARE + EXECUTE(0xFFFFFFFF) on first use, then the cached statement id.
    await conn.execute('SELECT name, qty FROM items WHERE id = ?', [1]);
    await conn.execute('SELECT name, qty FROM items WHERE id = ?', [3]);
    await conn.execute('UPDATE items SET qty = ? WHERE id = ?', [4, 1]);
    await conn.execute('SELECT CAST(? AS SIGNED) AS n', ['7x']);
    await expectError(conn.execute('SELECT * FROM no_such_table WHERE id = ?', [1]), 1146);
    // A prepared statement with a stream parameter: COM_STMT_SEND_LONG_DATA, EXECUTE, then COM_STMT_CLOSE.
    const prepared = await conn.prepare('UPDATE items SET note = ? WHERE id = ?');
    await prepared.execute([Readable.from([Buffer.from('long '), Buffer.from('data')]), 2]);
    prepared.close();
    // batch: PREPARE and one COM_STMT_BULK_EXECUTE for three rows.
    await conn.batch('INSERT INTO items (id, name, qty) VALUES (?, ?, ?)', [
      [10, 'fig', 1],
      [11, 'kiwi', 2],
      [12, 'lime', 3]
    ]);
    await conn.query('SELECT COUNT(*) AS n FROM items');
    // changeUser to another user, a statement as that user, and back.
    await conn.changeUser({ user: otherUser, password: otherPassword, database });
    await conn.query('SELECT name FROM items WHERE id = 10');
    await conn.query('DELETE FROM items WHERE id = 12');
    await conn.changeUser({ user, password, database });
    await conn.query('DROP PROCEDURE two_sets');
    await conn.query('DROP TABLE items');
  } finally {
    await conn.end();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
