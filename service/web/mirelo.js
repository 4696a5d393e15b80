'use strict';
// The client every booth page loads first: the request token, requests to the service with one
// rule for reading their failures, the service's news stream, and messages to the desktop shell.
// It defines `Mirelo`.
//
// The token comes from the page's <meta name="mirelo-token">, which the service fills in when it
// serves the page; no page script holds it in a literal of its own.

const Mirelo = (() => {
  const token = document.querySelector('meta[name="mirelo-token"]')?.getAttribute('content') || '';
  const FAILED = '操作失败';

  /**
   * What a request sends and how its answer is read. Without `method`, a request with a body is
   * a POST and one without is a GET. A body that is a Blob or a byte buffer goes as it is (its
   * own type, else `image/jpeg`); any other body goes as JSON. `as: 'blob'` reads the answer as
   * bytes, `as: 'response'` hands the successful Response over unread. `fallback` is the failure
   * text when the answer carries none (a page may have its own; else "操作失败").
   * @typedef {{method?: string, body?: any, as?: 'json' | 'blob' | 'response', signal?: AbortSignal,
   *   headers?: Record<string, string>, cache?: RequestCache, fallback?: string}} RequestOptions
   */

  /**
   * One request to the service; every request that is not a GET carries the token. Fails with
   * the service's error text (the `error` member of its JSON answer, whatever the answer's type),
   * or the fallback text when the answer has none; the Error's `status` is the HTTP status.
   * @param {string} path @param {RequestOptions} [options] @returns {Promise<any>}
   */
  async function request(path, options = {}) {
    const { body, as = 'json', signal, cache, fallback = FAILED } = options;
    const method = options.method || (body === undefined ? 'GET' : 'POST');
    /** @type {Record<string, string>} */
    const headers = { ...options.headers };
    if (method !== 'GET' && method !== 'HEAD') headers['X-Mirelo-Token'] = token;
    /** @type {RequestInit} */
    const init = { method, headers, signal };
    if (cache) init.cache = cache;
    if (body !== undefined) {
      if (body instanceof Blob || body instanceof ArrayBuffer || ArrayBuffer.isView(body)) {
        headers['Content-Type'] ??= (body instanceof Blob && body.type) || 'image/jpeg';
        init.body = /** @type {BodyInit} */ (body);
      } else {
        headers['Content-Type'] ??= 'application/json';
        init.body = JSON.stringify(body);
      }
    }
    const response = await fetch(path, init);
    if (!response.ok) throw await failure(response, fallback);
    if (as === 'response') return response;
    if (as === 'blob') return response.blob();
    if (response.status === 204) return null;
    return response.json();
  }

  /** The Error for an answer outside 2xx. @param {Response} response @param {string} fallback */
  async function failure(response, fallback) {
    let text = '';
    try {
      const answer = await response.json();
      if (answer && typeof answer.error === 'string') text = answer.error;
    } catch { /* not JSON: the fixed text below */ }
    return Object.assign(new Error(text || fallback), { status: response.status });
  }

  /**
   * The message of a failure, whatever was thrown; `fallback` when there is nothing to show.
   * @param {any} error @param {string} [fallback] @returns {string}
   */
  function messageOf(error, fallback = FAILED) {
    return (error && error.message) || String(error || fallback);
  }

  /** The desktop shell's message handler; null in a plain browser. */
  function shellHandler() {
    return window.webkit?.messageHandlers?.permissions || null;
  }

  /**
   * One message to the desktop shell, answered with its reply object. Fails outside the shell
   * ("此功能请在 Mirelo 客户端中使用") and with the shell's error text.
   * @param {{action: string, [member: string]: any}} message @returns {Promise<any>}
   */
  async function shell(message) {
    const handler = shellHandler();
    if (!handler) throw new Error('此功能请在 Mirelo 客户端中使用');
    try {
      return await handler.postMessage(message);
    } catch (error) {
      throw new Error(messageOf(error));
    }
  }

  // ---- News ---------------------------------------------------------------------------------
  // What the service tells as it happens (GET /api/news, server-sent events): the camera's state,
  // the watched printer's, saved photos. Read with fetch rather than EventSource, so that the token
  // travels in its header like every other request's and never in an address, and so that
  // reconnecting stays in the page's hands: back-off, Last-Event-ID, and the service's own text
  // when it refuses. The stream opens with the first handler.
  const NEWS_FIRST_RETRY_MS = 500;
  const NEWS_LONGEST_RETRY_MS = 15000;

  /** @typedef {(data: any, id: string) => void} NewsHandler */
  /** @type {Map<string, Set<NewsHandler>>} */
  const newsHandlers = new Map();
  /** @type {Set<(up: boolean) => void>} */
  const linkHandlers = new Set();
  /** @type {Record<string, string>} */
  let watching = {};
  let lastNewsId = '';
  let newsUp = false;
  let newsStarted = false;
  /** @type {AbortController | null} */
  let newsConnection = null;
  // Set when the connection is ended on purpose, to open the next at once.
  let reconnectNow = false;

  /** @param {boolean} up */
  function setNewsUp(up) {
    if (newsUp === up) return;
    newsUp = up;
    for (const handler of linkHandlers) {
      try { handler(up); } catch (error) { console.error(error); }
    }
  }

  /** One event block of the stream: its id, kind and JSON data; comments are skipped. @param {string} block */
  function dispatchNews(block) {
    let id = '';
    let kind = '';
    const data = [];
    for (const line of block.split('\n')) {
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'id') id = value;
      else if (field === 'event') kind = value;
      else if (field === 'data') data.push(value);
    }
    if (!kind || !data.length) return;
    if (id) lastNewsId = id;
    let value;
    try {
      value = JSON.parse(data.join('\n'));
    } catch (error) {
      console.error('news', kind, error);
      return;
    }
    for (const handler of newsHandlers.get(kind) || []) {
      try { handler(value, id); } catch (error) { console.error(error); }
    }
  }

  /** One connection, read until it ends. @param {AbortSignal} signal */
  async function listenToNews(signal) {
    const query = new URLSearchParams(watching).toString();
    /** @type {Record<string, string>} */
    const headers = { 'X-Mirelo-Token': token, Accept: 'text/event-stream' };
    if (lastNewsId) headers['Last-Event-ID'] = lastNewsId;
    const response = await fetch(`/api/news${query ? `?${query}` : ''}`, { headers, signal, cache: 'no-store' });
    if (!response.ok || !response.body) throw await failure(response, FAILED);
    setNewsUp(true);
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return true;
      buffer += value;
      for (let end = buffer.indexOf('\n\n'); end >= 0; end = buffer.indexOf('\n\n')) {
        dispatchNews(buffer.slice(0, end));
        buffer = buffer.slice(end + 2);
      }
    }
  }

  /** Keeps the stream open: after a failure it waits 0.5 s, doubling up to 15 s; after a stream that was up, 0.5 s. */
  async function followNews() {
    let retry = NEWS_FIRST_RETRY_MS;
    for (;;) {
      const connection = new AbortController();
      newsConnection = connection;
      try {
        await listenToNews(connection.signal);
      } catch (error) {
        if (!connection.signal.aborted) console.warn('news:', messageOf(error));
      }
      const wasUp = newsUp;
      setNewsUp(false);
      if (reconnectNow && connection.signal.aborted) {
        reconnectNow = false;
        continue;
      }
      reconnectNow = false;
      if (wasUp) retry = NEWS_FIRST_RETRY_MS;
      await new Promise((resolve) => setTimeout(resolve, retry));
      if (!wasUp) retry = Math.min(retry * 2, NEWS_LONGEST_RETRY_MS);
    }
  }

  function startNews() {
    if (newsStarted) return;
    newsStarted = true;
    followNews();
  }

  const news = Object.freeze({
    /**
     * Calls `handler` with each event of `kind` (its parsed data and id) from now on; the first
     * handler opens the stream. Returns the function that removes the handler.
     * @param {string} kind @param {NewsHandler} handler @returns {() => void}
     */
    on(kind, handler) {
      let set = newsHandlers.get(kind);
      if (!set) newsHandlers.set(kind, set = new Set());
      set.add(handler);
      startNews();
      return () => { set.delete(handler); };
    },
    /**
     * Calls `handler` with true when the stream is up and false when it went down; what the page
     * learns from the stream it must ask for itself meanwhile.
     * @param {(up: boolean) => void} handler
     */
    onLink(handler) { linkHandlers.add(handler); },
    /** Whether the stream is up now. */
    get up() { return newsUp; },
    /**
     * What the service should watch for this page (`printer`: a print queue); a change opens the
     * stream again, from the last event seen. Empty values are left out.
     * @param {Record<string, string>} wanted
     */
    watch(wanted) {
      /** @type {Record<string, string>} */
      const next = {};
      for (const [key, value] of Object.entries(wanted)) if (value) next[key] = value;
      if (JSON.stringify(next) === JSON.stringify(watching)) return;
      watching = next;
      if (!newsStarted) return;
      reconnectNow = true;
      newsConnection?.abort();
    },
  });

  return Object.freeze({
    token,
    request,
    messageOf,
    news,
    /** Whether the page runs inside the desktop shell. */
    get inShell() { return shellHandler() !== null; },
    shell,
  });
})();
