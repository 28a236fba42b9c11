// The debug panel's formats, taken from the page's own script and checked
// against a table. Usage: node debug_panel_formats_test.mjs <debug_panel.html>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const page = readFileSync(process.argv[2], "utf8");
const scripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((match) => match[1]);
assert.equal(scripts.length, 1, "the page has one inline script");

// Running the script only registers its load handler: nothing polls here.
const loadHandlers = [];
const context = vm.createContext({
  window: { addEventListener: (event, handler) => loadHandlers.push([event, handler]) },
  console,
});
vm.runInContext(scripts[0], context);
assert.deepEqual(loadHandlers.map(([event]) => event), ["load"]);
const panel = (name) => vm.runInContext(name, context);
assert.equal(panel("INTERVAL"), 1000);

const table = [
  // Durations: larger units appear once one of them is non-zero; singular for 1.
  ["formatDuration", [0], "0 seconds"],
  ["formatDuration", [1], "1 second"],
  ["formatDuration", [59], "59 seconds"],
  ["formatDuration", [60], "1 minute, 0 seconds"],
  ["formatDuration", [3600], "1 hour, 0 minutes, 0 seconds"],
  ["formatDuration", [3661], "1 hour, 1 minute, 1 second"],
  ["formatDuration", [86400], "1 day, 0 hours, 0 minutes, 0 seconds"],
  ["formatDuration", [90061], "1 day, 1 hour, 1 minute, 1 second"],
  ["formatDuration", [2 * 86400 + 5], "2 days, 0 hours, 0 minutes, 5 seconds"],
  ["formatDuration", [7322.9], "2 hours, 2 minutes, 2 seconds"],
  // Byte sizes, decimal units; the upper bound of KB and MB is inclusive.
  ["formatBytes", [0], "0 B"],
  ["formatBytes", [999], "999 B"],
  ["formatBytes", [1000], "1.00 KB"],
  ["formatBytes", [1536], "1.54 KB"],
  ["formatBytes", [1e6], "1000.00 KB"],
  ["formatBytes", [1e6 + 1], "1.00 MB"],
  ["formatBytes", [123456789], "123.46 MB"],
  ["formatBytes", [1e9], "1000.00 MB"],
  ["formatBytes", [1e9 + 1], "1.00 GB"],
  ["formatBytes", [2.5e12], "2500.00 GB"],
  // Rates: bytes between two replies one period apart, as bits per second.
  ["formatRate", [100, 100], "0.00 bps"],
  ["formatRate", [124, 100], "192.00 bps"],
  ["formatRate", [225, 100], "1.00 Kbps"],
  ["formatRate", [125100, 100], "1000.00 Kbps"],
  ["formatRate", [125101, 100], "1.00 Mbps"],
  ["formatRate", [125e6, 0], "1000.00 Mbps"],
  ["formatRate", [250e6, 0], "2.00 Gbps"],
  ["formatRate", [50, 100], "0.00 bps"],
  ["formatBitRate", [999.994], "999.99 bps"],
  // Percentages arrive as percentages.
  ["formatPercent", [0], "0.00%"],
  ["formatPercent", [12.5], "12.50%"],
  ["formatPercent", [100], "100.00%"],
  ["formatPercent", [3.14159], "3.14%"],
  ["formatBaudRate", [9600], "9,600 bps"],
  ["formatBaudRate", [115200], "115,200 bps"],
  ["formatBaudRate", [3000000], "3,000,000 bps"],
  ["formatBaudRate", [300], "300 bps"],
  ["formatGigahertz", [3400], "3.40 GHz"],
  ["formatGigahertz", [800], "0.80 GHz"],
  ["orUnknown", [null], "Unknown"],
  ["orUnknown", [undefined], "Unknown"],
  ["orUnknown", [""], "Unknown"],
  ["orUnknown", ["Debian GNU/Linux"], "Debian GNU/Linux"],
];

let failed = 0;
for (const [name, args, expected] of table) {
  const actual = panel(name)(...args);
  const label = `${name}(${args.map((a) => JSON.stringify(a)).join(", ")})`;
  if (actual === expected) continue;
  failed += 1;
  console.error(`FAIL ${label}: ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
}
console.log(`${table.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
