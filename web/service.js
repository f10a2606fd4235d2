// The device service over HTTPS (fetch): JSON in, JSON out, the desktop client's retry
// profile: 4 attempts of at most 8 s, waiting 1, 2, 3 and 4 s after each failure.
import { LIMITS, readJson, writeJson } from './wire.js';

export const RETRY = Object.freeze({ attempts: 4, timeoutMs: 8000, stepMs: 1000 });
const API_BASE = '/api/v1';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One attempt; throws on a network failure, time-out, HTTP error status, a body that is too
// large or not JSON.
async function attempt(fetchFn, url, data, timeoutMs) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(new Error('timed out')), timeoutMs);
  try {
    const init = { method: 'GET', signal: ctl.signal, headers: { 'Content-Type': 'application/json' }, cache: 'no-store' };
    if (data && Object.keys(data).length > 0) {
      init.method = 'POST';
      init.body = writeJson(data);
    }
    const res = await fetchFn(url, init);
    const length = Number(res.headers.get('content-length') ?? 0);
    if (length > LIMITS.serviceBodyBytes) throw new Error('answer too large');
    const text = await res.text();
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    return readJson(text, LIMITS.serviceBodyBytes);
  } finally {
    clearTimeout(timer);
  }
}

// `api(path, data)`: the parsed answer, or the last failure after every attempt and its wait.
export function makeApi({ origin = '', fetchFn = (...a) => fetch(...a), wait = sleep, retry = RETRY } = {}) {
  return async function api(path, data, attempts = retry.attempts) {
    let last = new Error('no attempt made');
    for (let i = 1; i <= attempts; i++) {
      try {
        return await attempt(fetchFn, `${origin}${API_BASE}/${path}`, data, retry.timeoutMs);
      } catch (e) {
        last = e instanceof Error ? e : new Error(String(e));
        await wait(i * retry.stepMs);
      }
    }
    throw last;
  };
}

// Truth of a JSON value as the service's answers are read.
export function truthy(v) {
  if (v === undefined || v === null || v === false || v === 0 || v === '') return false;
  if (Array.isArray(v)) return v.length > 0;
  if (typeof v === 'object') return Object.keys(v).length > 0;
  return true;
}
