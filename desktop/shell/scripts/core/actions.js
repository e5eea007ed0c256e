// Page actions by item id, shared by the menu and the status-bar icon: the
// returned `watch(id, action)` keeps the action, and the first one starts
// listening to `event`; an event's action gets what `argOf` takes from the
// event's payload.
const actionsFor = (event, argOf) => {
  const actions = new Map();
  let listening = null;
  return (id, action) => {
    if (typeof action !== 'function') return;
    actions.set(id, action);
    if (!listening)
      listening = listen(event, (e) => {
        const run = e.payload && actions.get(e.payload.id);
        if (run) run(argOf(e.payload));
      });
  };
};
