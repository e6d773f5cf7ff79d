'use strict';
// Runs one-to-one calls between two node processes that each load the
// module as their own user, with this process relaying the stanzas as the
// messaging server, and prints each side's events as they happen.
//
//   node tools/demo_call.js [path/to/binding.node] [answered|answered_single_device|rejected|missed ...]
const path = require('node:path');
const tp = require('../tests/js/support/two_party.js');

const args = process.argv.slice(2);
const module_arg = args.find((a) => a.endsWith('.node'));
const binding_path = path.resolve(module_arg || process.env.KO_BINDING ||
                                  path.join(__dirname, '../build/binding/binding.node'));
const chosen = args.filter((a) => a !== module_arg);
const flows = chosen.length ? chosen : ['answered', 'answered_single_device', 'rejected', 'missed'];
const TITLES = {
  answered: 'the callee (multi-device) answers, then the caller hangs up',
  answered_single_device: 'a single-device callee accepts without a preaccept; the accept answers the call',
  rejected: 'the callee rejects the call',
  missed: 'the caller gives up before the callee answers',
};
const ENOTSUP = 70012;

let t0 = Date.now();
const stamp = () => `${String(Date.now() - t0).padStart(6)} ms`;
const line = (side, what, state) =>
  console.log(`${stamp()}  ${side.padEnd(6)}  ${what.padEnd(44)}  ${state ?? ''}`);

const hooks = {
  on_event: (party, e) => {
    let what = e.name.replace(/^EVENT: /, '');
    if (e.id === tp.EV.CALL_STATE_CHANGED && e.payload)
      what += ` -> ${tp.state_name(e.payload.call_state)}`;
    line(party.side, what, tp.state_name(e.state));
  },
  on_pass: (s) => line('server', `${s.tag} stanza, ${s.from} -> ${s.to}`),
};

async function run(flow) {
  if (!tp.FLOWS[flow]) throw new Error(`no call flow "${flow}" (${Object.keys(tp.FLOWS).join(', ')})`);
  console.log(`\n== ${flow}: ${TITLES[flow]}`);
  console.log(`${'time'.padStart(9)}  ${'side'.padEnd(6)}  ${'event'.padEnd(44)}  state`);
  const parties = await tp.start_parties(binding_path, hooks, tp.MODES[flow]);
  const { caller, callee, ready } = parties;
  try {
    if (ready.some((r) => r.probe === ENOTSUP))
      throw new Error('this build of the module does not reach the engine with incoming stanzas yet');
    t0 = Date.now();
    const mode = (p) => (p.multi_device ? 'multi-device' : 'single-device');
    line('demo', `${tp.CALLER} (${mode(caller)}) calls ${tp.CALLEE} (${mode(callee)})`);
    const out = await tp.FLOWS[flow](parties, `5A7E0000000000000000000000DE40${flows.indexOf(flow)}0`,
                                     (step) => line('demo', `-- ${step}`));
    const ok = out.ended.every((s) => s === 0);
    console.log(`   caller ${tp.state_name(out.ended[0])}, callee ${tp.state_name(out.ended[1])}` +
                ` (${caller.events.length} and ${callee.events.length} events)`);
    return ok;
  } finally {
    await Promise.all([caller.quit(), callee.quit()]);
  }
}

(async () => {
  let ok = true;
  for (const f of flows) ok = (await run(f)) && ok;
  process.exitCode = ok ? 0 : 1;
})().catch((e) => {
  console.error(`demo failed: ${e.message}`);
  process.exitCode = 1;
});
