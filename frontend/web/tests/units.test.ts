// The client's pure rules, without a browser.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { permissionClass } from '../src/computer.ts';
import { runnerAddress, statusLabel } from '../src/runner.ts';

describe('runner address', () => {
  const cases: [string, string][] = [
    ['https://morva.example.com', 'wss://morva.example.com/morva/ws/v1/runner'],
    ['https://morva.example.com:8443/app/?x=1#y', 'wss://morva.example.com:8443/morva/ws/v1/runner'],
    ['http://127.0.0.1:8787', 'ws://127.0.0.1:8787/morva/ws/v1/runner'],
    ['morva://localhost', 'ws://localhost/morva/ws/v1/runner'],
  ];
  for (const [base, want] of cases) it(base, () => assert.equal(runnerAddress(base), want));
});

describe('readings', () => {
  it('labels each runner status', () => {
    assert.deepEqual(
      ['Disconnected', 'Connecting', 'Replaced', { Connected: { runner_id: 'r' } }, { Error: { message: 'm' } }].map((s) =>
        statusLabel(s as Parameters<typeof statusLabel>[0]),
      ),
      ['offline', 'connecting', 'offline', 'online', 'reconnecting'],
    );
  });

  it('classes the denied permissions', () => {
    const status = (screen: string, access: string) => ({
      supported: false,
      platform: 'macos',
      screen_capture_permission: screen,
      accessibility_permission: access,
      reason: null,
    });
    const got = [
      ['denied', 'denied'],
      ['denied', 'granted'],
      ['unknown', 'denied'],
      ['granted', 'unknown'],
    ].map(([s, a]) => permissionClass(status(s, a)));
    assert.deepEqual(got, ['both', 'screen_capture', 'accessibility', null]);
  });
});
