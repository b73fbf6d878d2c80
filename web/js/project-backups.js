// The project's Backups tab: volume backups, taken and restored while the project is stopped.

async function tabBackups(my, project, area) {
  const backups = await act(project, 'backups');
  if (!isCurrent(my)) return;
  const list = Array.isArray(backups) ? backups : [];
  const rows = list.map((backup) => h('li', { class: 'row backup-row' },
    h('span', { class: 'row-main' },
      h('strong', {}, new Date(backup.created * 1000).toLocaleString()),
      h('span', { class: 'muted' }, ` · ${Math.ceil(backup.size / 1024)} KiB`)),
    h('span', { class: 'row-actions' },
      button('Restore', async () => {
        const accepted = await confirmDialog({
          title: 'Restore this backup?', text: 'The saved volume will replace the project’s current files.', accept: 'Restore',
        });
        if (!accepted) return;
        await act(project, 'restore', { backup: backup.id });
        notice('Backup restored.');
        render();
      }),
      button('Remove', async () => {
        const accepted = await confirmDialog({
          title: 'Remove backup?', text: 'This backup will be permanently deleted.', accept: 'Remove', danger: true,
        });
        if (!accepted) return;
        await act(project, 'remove-backup', { backup: backup.id });
        render();
      }, { kind: 'ghost' }))));
  add(area, h('section', { class: 'panel' },
    h('h2', {}, 'Volume backups'),
    h('p', {}, 'Stop the project before taking or restoring a backup.'),
    h('div', { class: 'actions' }, button('Create backup', async () => {
      await act(project, 'backup');
      render();
    }, { kind: 'primary', busyLabel: 'Creating backup…' })),
    rows.length ? h('ul', { class: 'rows' }, rows) : h('p', { class: 'empty' }, 'No backups yet.')));
}
