'use strict';
const test = require('node:test');
const assert = require('node:assert');
const expected = require('./support/binding_names.js');
const { run_child } = require('./support/run_child.js');

test('the exports are exactly the table, in order, all functions', () => {
  const r = run_child(`report(Object.keys(binding).map((k) => [k, typeof binding[k]]));`);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.results[0], expected.map((n) => [n, 'function']));
});
