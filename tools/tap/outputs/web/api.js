// The tap's history, asked over HTTP. Times go as ISO 8601 UTC; an answer comes back as JSON,
// a refusal as an error that carries the tap's own sentence and its status.
export class Refused extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export const iso = (ms) => new Date(ms).toISOString();

export async function ask(what, query = {}, signal = undefined) {
  const response = await fetch(`api/history/${what}?${new URLSearchParams(query)}`, { signal });
  const body = await response.json().catch(() => null);
  if (!response.ok || !body)
    throw new Refused(response.status, (body && body.error) || `the tap answered ${response.status} to ${what}`);
  return body;
}
