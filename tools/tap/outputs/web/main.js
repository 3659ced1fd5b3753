// The live plan: the site's floor plan and zones, anchors, range circles, every tag seen lately
// with its trail, a table, the zone events and a status strip, fed by the tap's WebSocket at
// /live. Drawn at most once per display frame. A tap that keeps a history also shows a
// timeline under the plan, to look back.
import * as view from './view.js';
import * as live from './live.js';
import * as past from './history.js';
import { revealEvents } from './table.js';

view.setScene(live.scene);
view.loadSite((site) => { if (site.zones.length) revealEvents(); });
live.connect();
past.start();
