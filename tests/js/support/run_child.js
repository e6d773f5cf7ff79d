'use strict';
// Runs a script in a fresh node process that has the module as `binding`,
// so each case starts from an unloaded engine and its native output is
// captured. The script reports through lines starting with "RESULT ".
// With options.hooks the child loads the test add-on instead: the same
// module with its test hooks under binding.hooks.
const { spawnSync } = require('node:child_process');

const binding_path = process.env.KO_BINDING;
if (!binding_path) throw new Error('KO_BINDING must name the built module');

const hooks_path = process.env.KO_BINDING_HOOKS;

function run_child(body, options = {}) {
  const path = options.hooks ? hooks_path : binding_path;
  if (!path) throw new Error('KO_BINDING_HOOKS must name the test add-on');
  const script = `'use strict';\nconst binding = require(${JSON.stringify(path)});\n` +
    `const report = (v) => process.stdout.write('RESULT ' + JSON.stringify(v) + '\\n');\n` +
    body;
  const r = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8',
    timeout: options.timeout || 60000,
    env: { ...process.env, ...(options.env || {}) },
  });
  const lines = (r.stdout || '').split('\n');
  const results = lines.filter((l) => l.startsWith('RESULT ')).map((l) => JSON.parse(l.slice(7)));
  return { status: r.status, signal: r.signal, error: r.error, stdout: r.stdout || '',
           stderr: r.stderr || '', lines, results };
}

module.exports = { run_child, binding_path, hooks_path };
