import test from 'node:test';
test('placeholder until the page script tests land', () => {});
