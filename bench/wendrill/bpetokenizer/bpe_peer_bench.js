// The peer's side of the byte-level BPE benchmark: the Rust tokenizers library through its Node
// binding, configured as the tokenizer here (no prefix blank, no special tokens), encoding the
// same texts one line at a time (and, for reference, as one batch). Prints MB/s per text and the
// load time with the process's peak memory.
//
// Usage: node bpe_peer_bench.js <shared data folder> <bench text folder> [repeats]
// (tools/bpe_peer must be installed: cd tools/bpe_peer && npm install)
'use strict';
const fs = require('fs');
const path = require('path');
const { loadPeer } = require('../../../tools/bpe_peer/peer.js');

(async () => {
  const [data, texts, repeatsArg] = process.argv.slice(2);
  const repeats = Number(repeatsArg || 3);
  const t0 = process.hrtime.bigint();
  const peer = loadPeer(path.join(data, 'bart-vocab.json'), path.join(data, 'bart-merges.txt'));
  const loadMs = Number(process.hrtime.bigint() - t0) / 1e6;
  console.log(`peer load: ${loadMs.toFixed(1)} ms (JSON configuration built in JS included), ` +
              `peak RSS ${(process.resourceUsage().maxRSS)} KiB`);
  for (const name of ['english', 'mixed']) {
    const content = fs.readFileSync(path.join(texts, `${name}.txt`), 'utf8');
    const lines = content.split('\n');
    if (lines[lines.length - 1] === '') lines.pop();
    const bytes = Buffer.byteLength(content, 'utf8');
    let best = Infinity;
    let tokens = 0;
    for (let r = 0; r < repeats; r++) {
      const start = process.hrtime.bigint();
      tokens = 0;
      for (const line of lines) {
        const e = await peer.encode(line, null, { addSpecialTokens: false });
        tokens += e.getIds().length;
      }
      best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
    }
    let bestBatch = Infinity;
    for (let r = 0; r < repeats; r++) {
      const start = process.hrtime.bigint();
      const all = await peer.encodeBatch(lines, { addSpecialTokens: false });
      bestBatch = Math.min(bestBatch, Number(process.hrtime.bigint() - start) / 1e9);
      if (all.length !== lines.length) throw new Error('batch size');
    }
    console.log(`peer ${name}: per line ${(bytes / 1e6 / best).toFixed(2)} MB/s (${tokens} tokens), ` +
                `one batch ${(bytes / 1e6 / bestBatch).toFixed(2)} MB/s`);
  }
})();
