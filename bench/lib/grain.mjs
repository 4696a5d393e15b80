// Sensor-like grain for the benchmarks' made-up pictures: a xorshift sequence, the same for the
// same seed, of whole numbers from -spread to spread.
export function grain(seed, spread) {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return ((state >>> 0) % (2 * spread + 1)) - spread;
  };
}
