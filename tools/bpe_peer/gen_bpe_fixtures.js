// Writes tests/fixtures/tokenizers/bpe_peer.json: for every text of corpus.json, the ids, token
// texts and byte offsets that the peer gives with the BART vocabulary and merges.
// Usage (from tools/bpe_peer, after `npm install`):
//   node gen_bpe_fixtures.js <folder with bart-vocab.json and bart-merges.txt>
'use strict';
const fs = require('fs');
const path = require('path');
const { loadPeer, codePointToByteOffsets } = require('./peer.js');

(async () => {
  const data = process.argv[2];
  const fixtures = path.join(__dirname, '..', '..', 'tests', 'fixtures', 'tokenizers');
  const corpus = JSON.parse(fs.readFileSync(path.join(fixtures, 'corpus.json'), 'utf8'));
  const peer = loadPeer(path.join(data, 'bart-vocab.json'), path.join(data, 'bart-merges.txt'));
  const out = [];
  for (const text of corpus) {
    const e = await peer.encode(text, null, { addSpecialTokens: false });
    const map = codePointToByteOffsets(text);
    out.push({
      ids: e.getIds(),
      tokens: e.getTokens(),
      offsets: e.getOffsets().map(([s, t]) => [map[s], map[t]]),
    });
  }
  const file = path.join(fixtures, 'bpe_peer.json');
  fs.writeFileSync(file, JSON.stringify(out) + '\n');
  console.log('wrote', file, out.length, 'encodings');
})();
