'use strict';
// Loads the built module (path in argv[2]) and fails unless its exports are
// exactly the expected functions in order.
const expected = require('./binding_names.js');
const binding = require(process.argv[2]);
const names = Object.keys(binding);
const problems = [];
if (names.length !== expected.length)
  problems.push(`${names.length} exports, expected ${expected.length}`);
expected.forEach((name, i) => {
  if (names[i] !== name) problems.push(`export ${i} is ${names[i]}, expected ${name}`);
  if (typeof binding[name] !== 'function') problems.push(`${name} is not a function`);
});
if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
console.log(`${names.length} exports in order`);
