// A tedious client for the test server's tests. argv[2] is a JSON job:
//   {"port": P, "user": "sa", "database": "", "packetSize": 4096, "caFile": "/path/ca.pem",
//    "steps": [{"sql": "...", "batch": true, "params": [{"name": "a", "type": "Int", "value": 1}],
//               "cancelAfterMs": 50},
//              {"sql": "...", "prepare": [{"name": "a", "type": "Int"}], "executions": [{"a": 1}, {"a": 2}]},
//              {"tm": "begin" | "commit" | "rollback"}]}
// With caFile the whole session is encrypted and the server's certificate must be issued by that
// authority and name 127.0.0.1. The password comes from the environment (TDS_TEST_PASSWORD). One JSON line per step:
//   {"rows": [[...]], "rowCount": n} or {"error": {"number": n, "class": c, "message": "...", "code": "..."}}
'use strict';
const { Connection, Request, TYPES } = require('tedious');

const job = JSON.parse(process.argv[2]);
const config = {
  server: '127.0.0.1',
  authentication: { type: 'default', options: { userName: job.user, password: process.env.TDS_TEST_PASSWORD || '' } },
  options: {
    port: job.port,
    encrypt: false,
    trustServerCertificate: true,
    rowCollectionOnRequestCompletion: true,
    packetSize: job.packetSize || 4096,
    connectTimeout: 15000,
    requestTimeout: 30000,
  },
};
if (job.database) config.options.database = job.database;
if (job.caFile) {
  config.options.encrypt = true;
  config.options.trustServerCertificate = false;
  config.options.cryptoCredentialsDetails = { ca: require('fs').readFileSync(job.caFile) };
}

function plain(v) {
  if (v instanceof Date) return v.toISOString();
  if (Buffer.isBuffer(v)) return v.toString('hex');
  return v;
}

const connection = new Connection(config);
connection.on('connect', (err) => {
  if (err) {
    console.log(JSON.stringify({ login_error: { message: err.message, code: err.code } }));
    process.exit(0);
  }
  run(0);
});
connection.on('error', () => {});
let lastError = null;
connection.on('errorMessage', (m) => { lastError = m; });
connection.on('infoMessage', (m) => {
  if (m.number !== 5701 && m.number !== 5703) console.log(JSON.stringify({ info: { number: m.number, message: m.message } }));
});
connection.connect();

function print(err, rowCount, rows) {
  if (err) {
    const e = lastError || err;
    console.log(JSON.stringify({ error: { number: e.number, class: e.class, message: e.message, code: err.code } }));
  } else {
    console.log(JSON.stringify({ rows: (rows || []).map((r) => r.map((c) => plain(c.value))), rowCount }));
  }
}

// sp_prepare, one sp_execute per execution, sp_unprepare. tedious reports the prepare by the
// 'prepared' (or 'error') event and every later call through the request's callback.
function prepared(step, next) {
  const k = step.executions.length;
  let phase = 0;  // 1..k: executions, k + 1: unprepare
  const advance = () => {
    phase++;
    lastError = null;
    if (phase <= k) connection.execute(request, step.executions[phase - 1]);
    else connection.unprepare(request);
  };
  const request = new Request(step.sql, (err, rowCount, rows) => {
    if (phase <= k || err) print(err, rowCount, rows);
    if (connection.closed) return;
    if (phase === k + 1) {
      console.log(JSON.stringify({ unprepared: true }));
      return next();
    }
    advance();
  });
  for (const p of step.prepare) request.addParameter(p.name, TYPES[p.type]);
  request.on('prepared', () => {
    console.log(JSON.stringify({ prepared: request.handle }));
    advance();
  });
  request.on('error', (err) => {
    print(err);
    next();
  });
  connection.prepare(request);
}

function run(i) {
  if (i >= job.steps.length) {
    connection.close();
    return;
  }
  const step = job.steps[i];
  if (step.tm) {
    // Transaction-manager requests.
    const done = (err) => {
      console.log(JSON.stringify(err ? { tm: step.tm, error: { message: err.message } } : { tm: step.tm, ok: true }));
      if (!connection.closed) run(i + 1);
    };
    if (step.tm === 'begin') connection.beginTransaction(done);
    else if (step.tm === 'commit') connection.commitTransaction(done);
    else connection.rollbackTransaction(done);
    return;
  }
  if (step.prepare) {
    lastError = null;
    return prepared(step, () => run(i + 1));
  }
  lastError = null;
  const request = new Request(step.sql, (err, rowCount, rows) => {
    print(err, rowCount, rows);
    if (connection.closed) return;
    run(i + 1);
  });
  request.on('error', () => {});
  for (const p of step.params || []) request.addParameter(p.name, TYPES[p.type], p.value);
  if (step.batch) connection.execSqlBatch(request);
  else connection.execSql(request);
  if (step.cancelAfterMs) setTimeout(() => connection.cancel(), step.cancelAfterMs);
}
