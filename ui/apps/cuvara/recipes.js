// @ts-check
// The recipe book for the Blend screen: shelves of recipe templates that turn the chosen grapes into
// recipe text. The book is empty until the Blend screen lands; its shape is already the one the screen reads.
/** @type {any} */ (window).RECIPES = { shelves: [], all: [], byId: {}, ctx: () => ({}) };
