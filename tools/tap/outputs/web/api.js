// The tap's history, asked over HTTP. Times go as ISO 8601 UTC; an answer comes back as JSON,
// a refusal as an error that carries the tap's own sentence and its status.
export class Refused extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export const iso = (ms) => new Date(ms).toISOString();

// The tap's own path, resolved without the name and password a user may have typed into the
// address: fetch refuses a URL that carries them, and the browser sends them anyway.
export const here = (path) => new URL(path, location.origin + location.pathname).href;

// The tap answers a few questions at a time and refuses more with 503: a page asks at most
// MaxAsking at once, the rest wait their turn, and a refused one is asked again a second later.
const MaxAsking = 4;
const Retries = 5;
let asking = 0;
const waiting = [];

async function turn() {
  if (asking < MaxAsking) ++asking;
  else await new Promise((resolve) => waiting.push(resolve));
}

function done() {
  const next = waiting.shift();
  if (next) next();
  else --asking;
}

export async function ask(what, query = {}, signal = undefined) {
  await turn();
  try {
    for (let attempt = 0; ; ++attempt) {
      const response = await fetch(here(`api/history/${what}?${new URLSearchParams(query)}`), { signal });
      if (response.status === 503 && attempt < Retries) {
        await new Promise((resolve) => setTimeout(resolve, 1000));
        continue;
      }
      const body = await response.json().catch(() => null);
      if (!response.ok || !body)
        throw new Refused(response.status, (body && body.error) || `the tap answered ${response.status} to ${what}`);
      return body;
    }
  } finally {
    done();
  }
}
