// Loads the schema migrations in file-name order, each in one transaction.
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const migrationsFolder = fileURLToPath(new URL('../../../../supabase/migrations', import.meta.url));

export async function migrationFiles(folder = migrationsFolder) {
  const names = (await readdir(folder)).filter((name) => name.endsWith('.sql')).sort();
  return names.map((name) => path.join(folder, name));
}

export async function loadMigrations(client, folder = migrationsFolder) {
  for (const file of await migrationFiles(folder)) {
    const sql = await readFile(file, 'utf8');
    try {
      await client.query(`begin;\n${sql}\ncommit;`);
    } catch (error) {
      await client.query('rollback');
      error.message = `${path.basename(file)}: ${error.message}`;
      throw error;
    }
  }
}
