// Times ONNX Runtime on one of the encoder graphs that make_encoder_onnx.py writes: one
// session with the given intra-op threads, features of the given frames (batch 1), a
// warm-up run and then RUNS timed runs. Prints a line in the form our benchmarks use. With
// ORT_ENCODER_OUTPUT set, the warm-up run's output is also written there as raw float32, so
// that two runs (two graphs, or one graph on two processor classes) can be compared.
//
//   node ort_encoder.js MODULES_FOLDER MODEL.onnx FRAMES THREADS RUNS

'use strict';
const path = require('path');

async function main() {
  const [modules, model, framesText, threadsText, runsText] = process.argv.slice(2);
  if (!runsText) {
    console.error('usage: node ort_encoder.js MODULES_FOLDER MODEL.onnx FRAMES THREADS RUNS');
    process.exit(2);
  }
  const ort = require(path.join(modules, 'onnxruntime-node'));
  const frames = Number(framesText), threads = Number(threadsText), runs = Number(runsText);
  const loadStart = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(model, {
    executionProviders: ['cpu'],
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });
  const loadMs = Number(process.hrtime.bigint() - loadStart) / 1e6;
  // Normalized log-mel-like features: zero mean, unit spread per band.
  const data = new Float32Array(frames * 128);
  let state = 12345;
  for (let i = 0; i < data.length; ++i) {
    state = (state * 1664525 + 1013904223) >>> 0;
    data[i] = (state / 4294967296 - 0.5) * 3.4;
  }
  const feeds = { features: new ort.Tensor('float32', data, [1, frames, 128]) };
  const first = await session.run(feeds);
  const shape = first.encoded.dims.join('x');
  if (process.env.ORT_ENCODER_OUTPUT) {
    const values = first.encoded.data;
    require('fs').writeFileSync(process.env.ORT_ENCODER_OUTPUT,
                                Buffer.from(values.buffer, values.byteOffset, values.byteLength));
  }
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const start = process.hrtime.bigint();
    await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  const sorted = [...times].sort((a, b) => a - b);
  const median = sorted.length % 2 ? sorted[(sorted.length - 1) / 2]
                                   : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
  console.log(`ort version ${ort.env.versions ? ort.env.versions.common : ''}; session load ${loadMs.toFixed(0)} ms; output ${shape}`);
  console.log(`ort encoder ${frames} frames, ${threads} threads: median ${median.toFixed(1)} ms ` +
              `(min ${sorted[0].toFixed(1)}, max ${sorted[sorted.length - 1].toFixed(1)}, ${runs} runs)`);
  await session.release();
}

main().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
