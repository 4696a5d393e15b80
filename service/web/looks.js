'use strict';
// The manual grade (exposure, temperature, tint) and the look presets, applied to RGBA pixels in
// place. Pure, so the same file runs in the page (global MireloLooks) and in node (module.exports).
// Once kernels.js has its WebAssembly module, apply hands the pixel loop to it.
(function (root) {
  /**
   * @typedef {{id: string, name: string, swatch: readonly string[], category: string, mono?: number,
   *   sat?: number, contrast?: number, lift?: number, tint?: number[]}} LookPreset
   * @typedef {{data: Uint8ClampedArray, width: number, height: number}} PixelRegion
   * @typedef {{preset?: string, presetStrength?: number, smooth?: number, bright?: number, flush?: number}} LookSettings
   * @typedef {{exposure?: number, temperature?: number, tint?: number}} Grade
   */

  /** @type {readonly LookPreset[]} */
  const presets = Object.freeze([
    { id: 'original', name: '原图', swatch: ['#b69788', '#688da0'], category: 'regular' },
    { id: 'mono', name: '普通黑白', swatch: ['#dedede', '#474747'], category: 'mono', mono: 1 },
    { id: 'mono-hard', name: '高对比黑白', swatch: ['#fff', '#141218'], category: 'mono', mono: 1.68 },
    { id: 'sun', name: '暖阳', swatch: ['#ffc77c', '#ab5c41'], category: 'regular', sat: 1.12, contrast: 1.06, lift: 4, tint: [12, 3, -15] },
    { id: 'cream', name: '奶油暖调', swatch: ['#f5d9b6', '#b98e7e'], category: 'portrait', sat: 0.81, contrast: 0.90, lift: 12, tint: [8, 4, -7] },
    { id: 'ice', name: '清透冷调', swatch: ['#ccf2fc', '#4f7899'], category: 'regular', sat: 1.01, contrast: 1.01, lift: 4, tint: [-8, 3, 16] },
    { id: 'cinema', name: '青蓝电影', swatch: ['#ecb57f', '#237e88'], category: 'film', sat: 0.88, contrast: 1.24, lift: -3, tint: [-7, 7, 12] },
    { id: 'film', name: '复古胶片', swatch: ['#e3c07c', '#82755f'], category: 'film', sat: 0.71, contrast: 0.91, lift: 2, tint: [13, 6, -13] },
    { id: 'soft', name: '柔和低饱和', swatch: ['#d8c6df', '#839098'], category: 'regular', sat: 0.58, contrast: 0.82, lift: 8, tint: [4, 0, 5] },
  ].map((preset) => Object.freeze({ ...preset, swatch: Object.freeze(preset.swatch) })));

  /** @type {Map<string, LookPreset>} */
  const byId = new Map(presets.map((preset) => [preset.id, preset]));

  /**
   * @param {unknown} value
   * @returns {number}
   */
  const clampBeauty = (value) => {
    if (typeof value !== 'number' || Number.isNaN(value)) return 0;
    return Math.min(100, Math.max(0, value));
  };

  /**
   * Normalises stored look settings: an unknown preset becomes `original`, the strength a whole
   * number 0…100 (100 when unusable), each beauty value a number 0…100 (0 when not numeric).
   * @param {unknown} value
   * @returns {{preset: string, presetStrength: number, smooth: number, bright: number, flush: number}}
   */
  function cleanLook(value) {
    const look = value && typeof value === 'object' ? /** @type {Record<string, unknown>} */ (value) : {};
    const preset = typeof look.preset === 'string' && byId.has(look.preset) ? look.preset : 'original';
    const strength = look.presetStrength;
    const presetStrength = typeof strength === 'number' && Number.isFinite(strength)
      ? Math.min(100, Math.max(0, Math.round(strength))) : 100;
    return {
      preset,
      presetStrength,
      smooth: clampBeauty(look.smooth),
      bright: clampBeauty(look.bright),
      flush: clampBeauty(look.flush),
    };
  }

  /**
   * @param {unknown} value
   * @returns {number}
   */
  const finite = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

  const kernels = typeof module === 'object' && module.exports ? require('./kernels.js') : null;
  /** The WebAssembly loops when they are ready, else null. */
  function fast() {
    const k = kernels || root.MireloKernels;
    return k && k.ready() ? k : null;
  }

  /**
   * The look as one affine map per channel for the WebAssembly loop: each channel becomes
   * clamp(c · gain) · keep + clamp(M · rgb + offset) · amount. For a colour preset the styled
   * channel is (tone + (c − luma) · sat + tint) · gain with tone = 128 + (luma − 128) · contrast
   * + lift, i.e. luma · (contrast − sat) + c · sat + 128 − 128 · contrast + lift + tint; for a
   * mono preset it is the same grey on all three channels.
   * @param {LookPreset} preset
   * @param {number} amount
   * @param {number[]} gains
   */
  function affine(preset, amount, gains) {
    const p = new Float32Array(24);
    p.set(gains);
    p[20] = 1 - amount;
    p[21] = amount;
    if (amount === 0) return p;
    const luma = [0.2126, 0.7152, 0.0722];
    if (preset.mono !== undefined) {
      const mono = preset.mono;
      for (let c = 0; c < 3; c++) {
        for (let from = 0; from < 3; from++) p[4 + from * 4 + c] = mono * luma[from] * gains[from];
        p[16 + c] = 128 - 128 * mono;
      }
      return p;
    }
    const sat = preset.sat ?? 1;
    const contrast = preset.contrast ?? 1;
    const lift = preset.lift ?? 0;
    const tints = preset.tint || [0, 0, 0];
    for (let c = 0; c < 3; c++) {
      for (let from = 0; from < 3; from++) {
        p[4 + from * 4 + c] = gains[c] * ((contrast - sat) * luma[from] + (from === c ? sat : 0));
      }
      p[16 + c] = gains[c] * (128 - 128 * contrast + lift + tints[c]);
    }
    return p;
  }

  /**
   * Grades a pixel region in place: channel gains from the grade, then the preset blended in at
   * its strength. The array clamps and rounds half to even on every write; alpha is left alone.
   * @param {PixelRegion} image
   * @param {LookSettings} settings
   * @param {Grade} grade exposure in stops, temperature and tint −1…1
   */
  function apply(image, settings, grade) {
    const data = image.data;
    if (!(data instanceof Uint8ClampedArray)) throw new TypeError('pixels must be a Uint8ClampedArray');
    const exposure = 2 ** finite(grade && grade.exposure);
    const temperature = finite(grade && grade.temperature);
    const tint = finite(grade && grade.tint);
    const gainR = exposure * (1 + 0.32 * temperature + 0.13 * tint);
    const gainG = exposure * (1 - 0.24 * tint);
    const gainB = exposure * (1 - 0.32 * temperature + 0.13 * tint);
    const preset = byId.get(settings && settings.preset || '') || presets[0];
    let amount = 0;
    if (preset.id !== 'original') {
      const strength = settings.presetStrength;
      amount = typeof strength === 'number' && Number.isFinite(strength) ? Math.min(1, Math.max(0, strength / 100)) : 1;
    }
    const end = data.length - 3;
    if (amount === 0 && gainR === 1 && gainG === 1 && gainB === 1) return;
    const kernel = fast();
    if (kernel) {
      kernel.looks(data, affine(preset, amount, [gainR, gainG, gainB, 1]));
      return;
    }

    if (amount === 0) {
      for (let i = 0; i < end; i += 4) {
        data[i] *= gainR;
        data[i + 1] *= gainG;
        data[i + 2] *= gainB;
      }
      return;
    }

    const keep = 1 - amount;
    if (preset.mono !== undefined) {
      const mono = preset.mono;
      for (let i = 0; i < end; i += 4) {
        const r = data[i] * gainR;
        const g = data[i + 1] * gainG;
        const b = data[i + 2] * gainB;
        let styled = 128 + (0.2126 * r + 0.7152 * g + 0.0722 * b - 128) * mono;
        styled = styled < 0 ? 0 : styled > 255 ? 255 : styled;
        if (amount === 1) {
          data[i] = styled;
          data[i + 1] = styled;
          data[i + 2] = styled;
        } else {
          data[i] = (r < 0 ? 0 : r > 255 ? 255 : r) * keep + styled * amount;
          data[i + 1] = (g < 0 ? 0 : g > 255 ? 255 : g) * keep + styled * amount;
          data[i + 2] = (b < 0 ? 0 : b > 255 ? 255 : b) * keep + styled * amount;
        }
      }
      return;
    }

    const sat = preset.sat ?? 1;
    const contrast = preset.contrast ?? 1;
    const lift = preset.lift ?? 0;
    const tints = preset.tint || [0, 0, 0];
    const tintR = tints[0];
    const tintG = tints[1];
    const tintB = tints[2];
    for (let i = 0; i < end; i += 4) {
      const r = data[i];
      const g = data[i + 1];
      const b = data[i + 2];
      const luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
      const tone = 128 + (luma - 128) * contrast + lift;
      let sr = (tone + (r - luma) * sat + tintR) * gainR;
      let sg = (tone + (g - luma) * sat + tintG) * gainG;
      let sb = (tone + (b - luma) * sat + tintB) * gainB;
      if (amount === 1) {
        data[i] = sr;
        data[i + 1] = sg;
        data[i + 2] = sb;
      } else {
        const br = r * gainR;
        const bg = g * gainG;
        const bb = b * gainB;
        sr = sr < 0 ? 0 : sr > 255 ? 255 : sr;
        sg = sg < 0 ? 0 : sg > 255 ? 255 : sg;
        sb = sb < 0 ? 0 : sb > 255 ? 255 : sb;
        data[i] = (br < 0 ? 0 : br > 255 ? 255 : br) * keep + sr * amount;
        data[i + 1] = (bg < 0 ? 0 : bg > 255 ? 255 : bg) * keep + sg * amount;
        data[i + 2] = (bb < 0 ? 0 : bb > 255 ? 255 : bb) * keep + sb * amount;
      }
    }
  }

  const api = Object.freeze({ presets, cleanLook, apply });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.MireloLooks = api;
})(typeof globalThis === 'object' ? globalThis : this);
