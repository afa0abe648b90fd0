// ONNX Runtime beside kestrune_embed: the benchmark model exported by
// tools/bench_embed_model.py onnx, run over the same word pieces.
//
//   node ort_bench.js MODEL.onnx INPUTS.json THREADS MODE [ROUNDS] [SPIN]
//
// THREADS: intra-op threads ("auto": the processors this process may use). MODE: "b1" (one
// sentence per run), "b32" (padded batches of 32, in input order) or "single" (the latency of the
// one long sentence of INPUTS.json, batch 1). SPIN: "1" lets idle pool threads spin (ONNX Runtime's
// default), "0" makes them wait passively. Graph optimisation "all". Prints sentences per second
// (best of ROUNDS after a warm-up round) or the latency, and the largest difference from the
// vectors of kestrune_embed in INPUTS.json.
const fs = require('fs');
const os = require('os');
const path = require('path');
const ort = require(path.join(__dirname, 'node_modules', 'onnxruntime-node'));

async function main() {
  const [modelPath, inputsPath, threadsArg, mode, roundsArg, spinArg] = process.argv.slice(2);
  const threads = threadsArg === 'auto' ? os.availableParallelism() : Number(threadsArg);
  const rounds = Number(roundsArg || 3);
  const spin = (spinArg || '0') === '1';
  const inputs = JSON.parse(fs.readFileSync(inputsPath, 'utf8'));
  const session = await ort.InferenceSession.create(modelPath, {
    graphOptimizationLevel: 'all',
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    extra: {session: {intra_op: {allow_spinning: spin ? '1' : '0'}}},
  });

  // One run over sentences [from, to), padded to the longest; returns the pooled vectors.
  async function run(ids, types, from, to) {
    const b = to - from;
    let n = 0;
    for (let i = from; i < to; i++) n = Math.max(n, ids[i].length);
    const idv = new BigInt64Array(b * n), tv = new BigInt64Array(b * n), mv = new BigInt64Array(b * n);
    for (let i = from; i < to; i++) {
      const row = (i - from) * n;
      for (let j = 0; j < ids[i].length; j++) {
        idv[row + j] = BigInt(ids[i][j]);
        tv[row + j] = BigInt(types[i][j]);
        mv[row + j] = 1n;
      }
    }
    const out = await session.run({
      input_ids: new ort.Tensor('int64', idv, [b, n]),
      token_type_ids: new ort.Tensor('int64', tv, [b, n]),
      attention_mask: new ort.Tensor('int64', mv, [b, n]),
    });
    const data = out.pooled.data, h = data.length / b, vecs = [];
    for (let i = 0; i < b; i++) vecs.push(data.subarray(i * h, (i + 1) * h));
    return vecs;
  }

  function maxDiff(got, want) {
    let d = 0;
    for (let i = 0; i < got.length; i++)
      for (let j = 0; j < got[i].length; j++) d = Math.max(d, Math.abs(got[i][j] - want[i][j]));
    return d;
  }

  if (mode === 'single') {
    const ids = [inputs.single_ids], types = [inputs.single_types];
    const got = await run(ids, types, 0, 1);
    let best = Infinity;
    for (let r = 0; r < Math.max(rounds, 5) * 4; r++) {
      const t0 = process.hrtime.bigint();
      await run(ids, types, 0, 1);
      best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
    }
    console.log(`onnxruntime threads=${threads} spin=${spin ? 1 : 0} single pieces=${ids[0].length} ` +
                `best_latency_ms=${best.toFixed(2)} max_abs_diff_vs_cpp=${maxDiff(got, [inputs.single_vector]).toExponential(2)}`);
    return;
  }
  const batch = mode === 'b32' ? 32 : 1;
  const count = inputs.ids.length;
  async function pass() {
    const vecs = [];
    for (let i = 0; i < count; i += batch)
      vecs.push(...await run(inputs.ids, inputs.types, i, Math.min(i + batch, count)));
    return vecs;
  }
  const got = await pass();  // warm-up
  let best = Infinity;
  for (let r = 0; r < rounds; r++) {
    const t0 = process.hrtime.bigint();
    await pass();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  console.log(`onnxruntime threads=${threads} spin=${spin ? 1 : 0} batch=${batch} sentences=${count} ` +
              `sentences_per_second=${(count / best).toFixed(1)} ` +
              `max_abs_diff_vs_cpp=${maxDiff(got, inputs.vectors).toExponential(2)}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
