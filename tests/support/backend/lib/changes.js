// Row changes of the published tables. The hosted service reads them from the write-ahead log;
// here triggers queue them in a table and announce them with NOTIFY, which keeps rows of any
// size intact. One reader drains the queue in commit order.
import { quote } from './rest/statements.js';

const setup = `
  create schema if not exists standin;
  revoke all on schema standin from public;
  create unlogged table if not exists standin.changes (
    id bigint generated always as identity primary key,
    table_name text not null,
    type text not null,
    record jsonb,
    old_record jsonb,
    commit_timestamp timestamptz not null default now());
  create or replace function standin.capture() returns trigger
  language plpgsql security definer set search_path = '' as $$
  begin
    insert into standin.changes (table_name, type, record, old_record)
    values (tg_table_name, tg_op,
      case when tg_op <> 'DELETE' then to_jsonb(new) end,
      case when tg_op <> 'INSERT' then to_jsonb(old) end);
    perform pg_notify('standin_changes', '');
    return null;
  end
  $$;`;

export class ChangeFeed {
  #client;
  #followed;
  #onChanges;
  #draining = null;
  #pending = false;
  #stopped = false;

  constructor(client, followed, onChanges) {
    this.#client = client;
    this.#followed = followed;
    this.#onChanges = onChanges;
  }

  // Starts capturing the given tables; onChanges gets each batch of changes to the tables that
  // followed() names at the time, oldest first. Changes nobody follows are dropped unread.
  static async start(client, tables, followed, onChanges) {
    await client.query(setup);
    for (const table of tables) {
      await client.query(`create or replace trigger standin_capture after insert or update or delete `
        + `on "public".${quote(table)} for each row execute function standin.capture()`);
    }
    const feed = new ChangeFeed(client, followed, onChanges);
    client.on('notification', () => feed.#wake());
    await client.query('listen standin_changes');
    return feed;
  }

  // Lets the batch being delivered finish, then closes the connection.
  async stop() {
    this.#stopped = true;
    await this.#draining;
    await this.#client.end();
  }

  #wake() {
    this.#pending = true;
    if (!this.#draining) this.#draining = this.#drain().finally(() => { this.#draining = null; });
  }

  async #drain() {
    try {
      while (this.#pending && !this.#stopped) {
        this.#pending = false;
        const { rows } = await this.#client.query(`with gone as (delete from standin.changes returning *)
          select id, table_name, type, record, old_record, commit_timestamp from gone
          where table_name = any($1) order by id`, [[...this.#followed()]]);
        if (rows.length > 0) await this.#onChanges(rows);
      }
    } catch (error) {
      process.stderr.write(`stand-in: change feed failed: ${error.message}\n`);
    }
  }
}
