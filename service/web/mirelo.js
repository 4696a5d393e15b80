'use strict';
// The client every booth page loads first: the request token, requests to the service with one
// rule for reading their failures, and messages to the desktop shell. It defines `Mirelo`.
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

  return Object.freeze({
    token,
    request,
    messageOf,
    /** Whether the page runs inside the desktop shell. */
    get inShell() { return shellHandler() !== null; },
    shell,
  });
})();
