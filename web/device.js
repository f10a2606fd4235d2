// This browser profile as a device: its credentials in localStorage, logged in at every
// load, registered afresh when there is none or the service refuses them.
import { truthy } from './service.js';
import { isObject } from './wire.js';

export const STORAGE_KEY = 'tovrel.credentials';
// No device kind of the desktop or the engine fits a browser.
export const DEVICE_OS = 'web';

export function loadCreds(storage) {
  try {
    const text = storage.getItem(STORAGE_KEY);
    if (!text || text.length > 4096) return null;
    const v = JSON.parse(text);
    return isObject(v) && typeof v.device_id === 'string' && typeof v.token === 'string' ? v : null;
  } catch {
    return null;
  }
}

export function saveCreds(storage, deviceId, token) {
  storage.setItem(STORAGE_KEY, JSON.stringify({ device_id: deviceId, token }));
}

export function forgetCreds(storage) {
  storage.removeItem(STORAGE_KEY);
}

const idText = (v, name) => {
  if (typeof v !== 'string' || v.length === 0 || v.length > 256) throw new Error(`register: bad '${name}'`);
  return v;
};

// The credentials to go online with; throws when registration fails.
export async function ensureRegistered(api, storage) {
  const creds = loadCreds(storage);
  if (creds) {
    try {
      const answer = await api('device/login.php', { device_id: creds.device_id, token: creds.token });
      if (isObject(answer) && truthy(answer.ok)) return creds;
    } catch {
      // refused or unreachable: register afresh
    }
  }
  const answer = await api('device/register.php', { name: '', os: DEVICE_OS });
  if (!isObject(answer)) throw new Error('register: answer is not an object');
  const deviceId = idText(answer.device_id, 'device_id');
  const token = idText(answer.token, 'token');
  saveCreds(storage, deviceId, token);
  return { device_id: deviceId, token };
}
