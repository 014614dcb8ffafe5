// Text lengths as the back end counts them: Unicode code points (not UTF-16 units) and UTF-8 bytes.
const encoder = new TextEncoder();

export function codePoints(text: string): number {
  let count = 0;
  for (const _ of text) count++;
  return count;
}

export function utf8Bytes(text: string): number {
  return encoder.encode(text).length;
}
